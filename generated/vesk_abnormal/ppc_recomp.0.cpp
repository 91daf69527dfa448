// Test mode vesk_abnormal, in the form the recompiler writes. Written by
// generated/mode_common/write_test_modes.py; do not edit.
#include "ppc_recomp_shared.h"
#include "test_trace.h"

PPC_FUNC_IMPL(__imp__sub_88080000) {
  ::morvex::test_title::NoteCall(base, 0x88080000);
  sub_8808D4F8(ctx, base);
  sub_8808F360(ctx, base);
  sub_8808F180(ctx, base);
}

PPC_WEAK_FUNC(sub_88080000) {
  __imp__sub_88080000(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88084BD0) {
  ::morvex::test_title::NoteCall(base, 0x88084BD0);
}

PPC_WEAK_FUNC(sub_88084BD0) {
  __imp__sub_88084BD0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88084C08) {
  ::morvex::test_title::NoteCall(base, 0x88084C08);
}

PPC_WEAK_FUNC(sub_88084C08) {
  __imp__sub_88084C08(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88084DC8) {
  ::morvex::test_title::NoteCall(base, 0x88084DC8);
}

PPC_WEAK_FUNC(sub_88084DC8) {
  __imp__sub_88084DC8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88084F98) {
  ::morvex::test_title::NoteCall(base, 0x88084F98);
}

PPC_WEAK_FUNC(sub_88084F98) {
  __imp__sub_88084F98(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880850A0) {
  ::morvex::test_title::NoteCall(base, 0x880850A0);
}

PPC_WEAK_FUNC(sub_880850A0) {
  __imp__sub_880850A0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88085120) {
  ::morvex::test_title::NoteCall(base, 0x88085120);
}

PPC_WEAK_FUNC(sub_88085120) {
  __imp__sub_88085120(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88085210) {
  ::morvex::test_title::NoteCall(base, 0x88085210);
}

PPC_WEAK_FUNC(sub_88085210) {
  __imp__sub_88085210(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88085308) {
  ::morvex::test_title::NoteCall(base, 0x88085308);
}

PPC_WEAK_FUNC(sub_88085308) {
  __imp__sub_88085308(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880853F8) {
  ::morvex::test_title::NoteCall(base, 0x880853F8);
}

PPC_WEAK_FUNC(sub_880853F8) {
  __imp__sub_880853F8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880879B0) {
  ::morvex::test_title::NoteCall(base, 0x880879B0);
}

PPC_WEAK_FUNC(sub_880879B0) {
  __imp__sub_880879B0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88087B00) {
  ::morvex::test_title::NoteCall(base, 0x88087B00);
}

PPC_WEAK_FUNC(sub_88087B00) {
  __imp__sub_88087B00(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88087D68) {
  ::morvex::test_title::NoteCall(base, 0x88087D68);
}

PPC_WEAK_FUNC(sub_88087D68) {
  __imp__sub_88087D68(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88087DE8) {
  ::morvex::test_title::NoteCall(base, 0x88087DE8);
}

PPC_WEAK_FUNC(sub_88087DE8) {
  __imp__sub_88087DE8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88087E78) {
  ::morvex::test_title::NoteCall(base, 0x88087E78);
}

PPC_WEAK_FUNC(sub_88087E78) {
  __imp__sub_88087E78(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880881D0) {
  ::morvex::test_title::NoteCall(base, 0x880881D0);
}

PPC_WEAK_FUNC(sub_880881D0) {
  __imp__sub_880881D0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88088268) {
  ::morvex::test_title::NoteCall(base, 0x88088268);
}

PPC_WEAK_FUNC(sub_88088268) {
  __imp__sub_88088268(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88088308) {
  ::morvex::test_title::NoteCall(base, 0x88088308);
}

PPC_WEAK_FUNC(sub_88088308) {
  __imp__sub_88088308(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88088320) {
  ::morvex::test_title::NoteCall(base, 0x88088320);
}

PPC_WEAK_FUNC(sub_88088320) {
  __imp__sub_88088320(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880883B8) {
  ::morvex::test_title::NoteCall(base, 0x880883B8);
}

PPC_WEAK_FUNC(sub_880883B8) {
  __imp__sub_880883B8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88088440) {
  ::morvex::test_title::NoteCall(base, 0x88088440);
}

PPC_WEAK_FUNC(sub_88088440) {
  __imp__sub_88088440(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88088560) {
  ::morvex::test_title::NoteCall(base, 0x88088560);
}

PPC_WEAK_FUNC(sub_88088560) {
  __imp__sub_88088560(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880888D0) {
  ::morvex::test_title::NoteCall(base, 0x880888D0);
}

PPC_WEAK_FUNC(sub_880888D0) {
  __imp__sub_880888D0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880895B8) {
  ::morvex::test_title::NoteCall(base, 0x880895B8);
}

PPC_WEAK_FUNC(sub_880895B8) {
  __imp__sub_880895B8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88089948) {
  ::morvex::test_title::NoteCall(base, 0x88089948);
}

PPC_WEAK_FUNC(sub_88089948) {
  __imp__sub_88089948(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88089970) {
  ::morvex::test_title::NoteCall(base, 0x88089970);
}

PPC_WEAK_FUNC(sub_88089970) {
  __imp__sub_88089970(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88089A90) {
  ::morvex::test_title::NoteCall(base, 0x88089A90);
}

PPC_WEAK_FUNC(sub_88089A90) {
  __imp__sub_88089A90(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88089B28) {
  ::morvex::test_title::NoteCall(base, 0x88089B28);
}

PPC_WEAK_FUNC(sub_88089B28) {
  __imp__sub_88089B28(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88089B70) {
  ::morvex::test_title::NoteCall(base, 0x88089B70);
}

PPC_WEAK_FUNC(sub_88089B70) {
  __imp__sub_88089B70(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808C0A8) {
  ::morvex::test_title::NoteCall(base, 0x8808C0A8);
}

PPC_WEAK_FUNC(sub_8808C0A8) {
  __imp__sub_8808C0A8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808D3D0) {
  ::morvex::test_title::NoteCall(base, 0x8808D3D0);
}

PPC_WEAK_FUNC(sub_8808D3D0) {
  __imp__sub_8808D3D0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808D4F8) {
  ::morvex::test_title::NoteCall(base, 0x8808D4F8);
}

PPC_WEAK_FUNC(sub_8808D4F8) {
  __imp__sub_8808D4F8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808DD88) {
  ::morvex::test_title::NoteCall(base, 0x8808DD88);
}

PPC_WEAK_FUNC(sub_8808DD88) {
  __imp__sub_8808DD88(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808EC90) {
  ::morvex::test_title::NoteCall(base, 0x8808EC90);
}

PPC_WEAK_FUNC(sub_8808EC90) {
  __imp__sub_8808EC90(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808ECA0) {
  ::morvex::test_title::NoteCall(base, 0x8808ECA0);
}

PPC_WEAK_FUNC(sub_8808ECA0) {
  __imp__sub_8808ECA0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808F138) {
  ::morvex::test_title::NoteCall(base, 0x8808F138);
}

PPC_WEAK_FUNC(sub_8808F138) {
  __imp__sub_8808F138(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808F180) {
  ::morvex::test_title::NoteCall(base, 0x8808F180);
}

PPC_WEAK_FUNC(sub_8808F180) {
  __imp__sub_8808F180(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808F360) {
  ::morvex::test_title::NoteCall(base, 0x8808F360);
}

PPC_WEAK_FUNC(sub_8808F360) {
  __imp__sub_8808F360(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808F8C8) {
  ::morvex::test_title::NoteCall(base, 0x8808F8C8);
}

PPC_WEAK_FUNC(sub_8808F8C8) {
  __imp__sub_8808F8C8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808FBC8) {
  ::morvex::test_title::NoteCall(base, 0x8808FBC8);
}

PPC_WEAK_FUNC(sub_8808FBC8) {
  __imp__sub_8808FBC8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808FDF8) {
  ::morvex::test_title::NoteCall(base, 0x8808FDF8);
}

PPC_WEAK_FUNC(sub_8808FDF8) {
  __imp__sub_8808FDF8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8808FEE0) {
  ::morvex::test_title::NoteCall(base, 0x8808FEE0);
}

PPC_WEAK_FUNC(sub_8808FEE0) {
  __imp__sub_8808FEE0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88090878) {
  ::morvex::test_title::NoteCall(base, 0x88090878);
}

PPC_WEAK_FUNC(sub_88090878) {
  __imp__sub_88090878(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88090A00) {
  ::morvex::test_title::NoteCall(base, 0x88090A00);
}

PPC_WEAK_FUNC(sub_88090A00) {
  __imp__sub_88090A00(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88090B00) {
  ::morvex::test_title::NoteCall(base, 0x88090B00);
}

PPC_WEAK_FUNC(sub_88090B00) {
  __imp__sub_88090B00(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88091300) {
  ::morvex::test_title::NoteCall(base, 0x88091300);
}

PPC_WEAK_FUNC(sub_88091300) {
  __imp__sub_88091300(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88096268) {
  ::morvex::test_title::NoteCall(base, 0x88096268);
}

PPC_WEAK_FUNC(sub_88096268) {
  __imp__sub_88096268(ctx, base);
}
