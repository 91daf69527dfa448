// Test mode mirt_normal, in the form the recompiler writes. Written by
// generated/mode_common/write_test_modes.py; do not edit.
#include "ppc_recomp_shared.h"
#include "test_trace.h"

PPC_FUNC_IMPL(__imp__sub_88070000) {
  ::morvex::test_title::NoteCall(base, 0x88070000);
  sub_8807D4F8(ctx, base);
  sub_8807F360(ctx, base);
  sub_8807F180(ctx, base);
}

PPC_WEAK_FUNC(sub_88070000) {
  __imp__sub_88070000(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074BD0) {
  ::morvex::test_title::NoteCall(base, 0x88074BD0);
}

PPC_WEAK_FUNC(sub_88074BD0) {
  __imp__sub_88074BD0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074C08) {
  ::morvex::test_title::NoteCall(base, 0x88074C08);
}

PPC_WEAK_FUNC(sub_88074C08) {
  __imp__sub_88074C08(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074DC8) {
  ::morvex::test_title::NoteCall(base, 0x88074DC8);
}

PPC_WEAK_FUNC(sub_88074DC8) {
  __imp__sub_88074DC8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074F98) {
  ::morvex::test_title::NoteCall(base, 0x88074F98);
}

PPC_WEAK_FUNC(sub_88074F98) {
  __imp__sub_88074F98(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880750A0) {
  ::morvex::test_title::NoteCall(base, 0x880750A0);
}

PPC_WEAK_FUNC(sub_880750A0) {
  __imp__sub_880750A0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075120) {
  ::morvex::test_title::NoteCall(base, 0x88075120);
}

PPC_WEAK_FUNC(sub_88075120) {
  __imp__sub_88075120(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075210) {
  ::morvex::test_title::NoteCall(base, 0x88075210);
}

PPC_WEAK_FUNC(sub_88075210) {
  __imp__sub_88075210(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075308) {
  ::morvex::test_title::NoteCall(base, 0x88075308);
}

PPC_WEAK_FUNC(sub_88075308) {
  __imp__sub_88075308(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880753F8) {
  ::morvex::test_title::NoteCall(base, 0x880753F8);
}

PPC_WEAK_FUNC(sub_880753F8) {
  __imp__sub_880753F8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880779B0) {
  ::morvex::test_title::NoteCall(base, 0x880779B0);
}

PPC_WEAK_FUNC(sub_880779B0) {
  __imp__sub_880779B0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077B00) {
  ::morvex::test_title::NoteCall(base, 0x88077B00);
}

PPC_WEAK_FUNC(sub_88077B00) {
  __imp__sub_88077B00(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077D68) {
  ::morvex::test_title::NoteCall(base, 0x88077D68);
}

PPC_WEAK_FUNC(sub_88077D68) {
  __imp__sub_88077D68(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077DE8) {
  ::morvex::test_title::NoteCall(base, 0x88077DE8);
}

PPC_WEAK_FUNC(sub_88077DE8) {
  __imp__sub_88077DE8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077E78) {
  ::morvex::test_title::NoteCall(base, 0x88077E78);
}

PPC_WEAK_FUNC(sub_88077E78) {
  __imp__sub_88077E78(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880781D0) {
  ::morvex::test_title::NoteCall(base, 0x880781D0);
}

PPC_WEAK_FUNC(sub_880781D0) {
  __imp__sub_880781D0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078268) {
  ::morvex::test_title::NoteCall(base, 0x88078268);
}

PPC_WEAK_FUNC(sub_88078268) {
  __imp__sub_88078268(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078308) {
  ::morvex::test_title::NoteCall(base, 0x88078308);
}

PPC_WEAK_FUNC(sub_88078308) {
  __imp__sub_88078308(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078320) {
  ::morvex::test_title::NoteCall(base, 0x88078320);
}

PPC_WEAK_FUNC(sub_88078320) {
  __imp__sub_88078320(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880783B8) {
  ::morvex::test_title::NoteCall(base, 0x880783B8);
}

PPC_WEAK_FUNC(sub_880783B8) {
  __imp__sub_880783B8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078440) {
  ::morvex::test_title::NoteCall(base, 0x88078440);
}

PPC_WEAK_FUNC(sub_88078440) {
  __imp__sub_88078440(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078560) {
  ::morvex::test_title::NoteCall(base, 0x88078560);
}

PPC_WEAK_FUNC(sub_88078560) {
  __imp__sub_88078560(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880788D0) {
  ::morvex::test_title::NoteCall(base, 0x880788D0);
}

PPC_WEAK_FUNC(sub_880788D0) {
  __imp__sub_880788D0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880795B8) {
  ::morvex::test_title::NoteCall(base, 0x880795B8);
}

PPC_WEAK_FUNC(sub_880795B8) {
  __imp__sub_880795B8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079948) {
  ::morvex::test_title::NoteCall(base, 0x88079948);
}

PPC_WEAK_FUNC(sub_88079948) {
  __imp__sub_88079948(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079970) {
  ::morvex::test_title::NoteCall(base, 0x88079970);
}

PPC_WEAK_FUNC(sub_88079970) {
  __imp__sub_88079970(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079A90) {
  ::morvex::test_title::NoteCall(base, 0x88079A90);
}

PPC_WEAK_FUNC(sub_88079A90) {
  __imp__sub_88079A90(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079B28) {
  ::morvex::test_title::NoteCall(base, 0x88079B28);
}

PPC_WEAK_FUNC(sub_88079B28) {
  __imp__sub_88079B28(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079B70) {
  ::morvex::test_title::NoteCall(base, 0x88079B70);
}

PPC_WEAK_FUNC(sub_88079B70) {
  __imp__sub_88079B70(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807C0A8) {
  ::morvex::test_title::NoteCall(base, 0x8807C0A8);
}

PPC_WEAK_FUNC(sub_8807C0A8) {
  __imp__sub_8807C0A8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807D3D0) {
  ::morvex::test_title::NoteCall(base, 0x8807D3D0);
}

PPC_WEAK_FUNC(sub_8807D3D0) {
  __imp__sub_8807D3D0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807D4F8) {
  ::morvex::test_title::NoteCall(base, 0x8807D4F8);
}

PPC_WEAK_FUNC(sub_8807D4F8) {
  __imp__sub_8807D4F8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807DD88) {
  ::morvex::test_title::NoteCall(base, 0x8807DD88);
}

PPC_WEAK_FUNC(sub_8807DD88) {
  __imp__sub_8807DD88(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807EC90) {
  ::morvex::test_title::NoteCall(base, 0x8807EC90);
}

PPC_WEAK_FUNC(sub_8807EC90) {
  __imp__sub_8807EC90(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807ECA0) {
  ::morvex::test_title::NoteCall(base, 0x8807ECA0);
}

PPC_WEAK_FUNC(sub_8807ECA0) {
  __imp__sub_8807ECA0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F138) {
  ::morvex::test_title::NoteCall(base, 0x8807F138);
}

PPC_WEAK_FUNC(sub_8807F138) {
  __imp__sub_8807F138(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F180) {
  ::morvex::test_title::NoteCall(base, 0x8807F180);
}

PPC_WEAK_FUNC(sub_8807F180) {
  __imp__sub_8807F180(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F360) {
  ::morvex::test_title::NoteCall(base, 0x8807F360);
}

PPC_WEAK_FUNC(sub_8807F360) {
  __imp__sub_8807F360(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F8C8) {
  ::morvex::test_title::NoteCall(base, 0x8807F8C8);
}

PPC_WEAK_FUNC(sub_8807F8C8) {
  __imp__sub_8807F8C8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807FBC8) {
  ::morvex::test_title::NoteCall(base, 0x8807FBC8);
}

PPC_WEAK_FUNC(sub_8807FBC8) {
  __imp__sub_8807FBC8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807FDF8) {
  ::morvex::test_title::NoteCall(base, 0x8807FDF8);
}

PPC_WEAK_FUNC(sub_8807FDF8) {
  __imp__sub_8807FDF8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807FEE0) {
  ::morvex::test_title::NoteCall(base, 0x8807FEE0);
}

PPC_WEAK_FUNC(sub_8807FEE0) {
  __imp__sub_8807FEE0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88080878) {
  ::morvex::test_title::NoteCall(base, 0x88080878);
}

PPC_WEAK_FUNC(sub_88080878) {
  __imp__sub_88080878(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88080A00) {
  ::morvex::test_title::NoteCall(base, 0x88080A00);
}

PPC_WEAK_FUNC(sub_88080A00) {
  __imp__sub_88080A00(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88080B00) {
  ::morvex::test_title::NoteCall(base, 0x88080B00);
}

PPC_WEAK_FUNC(sub_88080B00) {
  __imp__sub_88080B00(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88081300) {
  ::morvex::test_title::NoteCall(base, 0x88081300);
}

PPC_WEAK_FUNC(sub_88081300) {
  __imp__sub_88081300(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88086268) {
  ::morvex::test_title::NoteCall(base, 0x88086268);
}

PPC_WEAK_FUNC(sub_88086268) {
  __imp__sub_88086268(ctx, base);
}
