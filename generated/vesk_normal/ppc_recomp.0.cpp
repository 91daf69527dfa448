// Test mode vesk_normal, in the form the recompiler writes. Written by
// generated/mode_common/write_test_modes.py; do not edit.
#include "ppc_recomp_shared.h"
#include "test_trace.h"

PPC_FUNC_IMPL(__imp__sub_88070000) {
  ::morvex::test_title::NoteCall(base, 0x88070000);
  sub_8807D508(ctx, base);
  sub_8807F370(ctx, base);
  sub_8807F190(ctx, base);
}

PPC_WEAK_FUNC(sub_88070000) {
  __imp__sub_88070000(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074BE0) {
  ::morvex::test_title::NoteCall(base, 0x88074BE0);
}

PPC_WEAK_FUNC(sub_88074BE0) {
  __imp__sub_88074BE0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074C18) {
  ::morvex::test_title::NoteCall(base, 0x88074C18);
}

PPC_WEAK_FUNC(sub_88074C18) {
  __imp__sub_88074C18(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074DD8) {
  ::morvex::test_title::NoteCall(base, 0x88074DD8);
}

PPC_WEAK_FUNC(sub_88074DD8) {
  __imp__sub_88074DD8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88074FA8) {
  ::morvex::test_title::NoteCall(base, 0x88074FA8);
}

PPC_WEAK_FUNC(sub_88074FA8) {
  __imp__sub_88074FA8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880750B0) {
  ::morvex::test_title::NoteCall(base, 0x880750B0);
}

PPC_WEAK_FUNC(sub_880750B0) {
  __imp__sub_880750B0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075130) {
  ::morvex::test_title::NoteCall(base, 0x88075130);
}

PPC_WEAK_FUNC(sub_88075130) {
  __imp__sub_88075130(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075220) {
  ::morvex::test_title::NoteCall(base, 0x88075220);
}

PPC_WEAK_FUNC(sub_88075220) {
  __imp__sub_88075220(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075318) {
  ::morvex::test_title::NoteCall(base, 0x88075318);
}

PPC_WEAK_FUNC(sub_88075318) {
  __imp__sub_88075318(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88075408) {
  ::morvex::test_title::NoteCall(base, 0x88075408);
}

PPC_WEAK_FUNC(sub_88075408) {
  __imp__sub_88075408(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880779C0) {
  ::morvex::test_title::NoteCall(base, 0x880779C0);
}

PPC_WEAK_FUNC(sub_880779C0) {
  __imp__sub_880779C0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077B10) {
  ::morvex::test_title::NoteCall(base, 0x88077B10);
}

PPC_WEAK_FUNC(sub_88077B10) {
  __imp__sub_88077B10(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077D78) {
  ::morvex::test_title::NoteCall(base, 0x88077D78);
}

PPC_WEAK_FUNC(sub_88077D78) {
  __imp__sub_88077D78(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077DF8) {
  ::morvex::test_title::NoteCall(base, 0x88077DF8);
}

PPC_WEAK_FUNC(sub_88077DF8) {
  __imp__sub_88077DF8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88077E88) {
  ::morvex::test_title::NoteCall(base, 0x88077E88);
}

PPC_WEAK_FUNC(sub_88077E88) {
  __imp__sub_88077E88(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880781E0) {
  ::morvex::test_title::NoteCall(base, 0x880781E0);
}

PPC_WEAK_FUNC(sub_880781E0) {
  __imp__sub_880781E0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078278) {
  ::morvex::test_title::NoteCall(base, 0x88078278);
}

PPC_WEAK_FUNC(sub_88078278) {
  __imp__sub_88078278(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078318) {
  ::morvex::test_title::NoteCall(base, 0x88078318);
}

PPC_WEAK_FUNC(sub_88078318) {
  __imp__sub_88078318(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078330) {
  ::morvex::test_title::NoteCall(base, 0x88078330);
}

PPC_WEAK_FUNC(sub_88078330) {
  __imp__sub_88078330(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880783C8) {
  ::morvex::test_title::NoteCall(base, 0x880783C8);
}

PPC_WEAK_FUNC(sub_880783C8) {
  __imp__sub_880783C8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078450) {
  ::morvex::test_title::NoteCall(base, 0x88078450);
}

PPC_WEAK_FUNC(sub_88078450) {
  __imp__sub_88078450(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88078570) {
  ::morvex::test_title::NoteCall(base, 0x88078570);
}

PPC_WEAK_FUNC(sub_88078570) {
  __imp__sub_88078570(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880788E0) {
  ::morvex::test_title::NoteCall(base, 0x880788E0);
}

PPC_WEAK_FUNC(sub_880788E0) {
  __imp__sub_880788E0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_880795C8) {
  ::morvex::test_title::NoteCall(base, 0x880795C8);
}

PPC_WEAK_FUNC(sub_880795C8) {
  __imp__sub_880795C8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079958) {
  ::morvex::test_title::NoteCall(base, 0x88079958);
}

PPC_WEAK_FUNC(sub_88079958) {
  __imp__sub_88079958(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079980) {
  ::morvex::test_title::NoteCall(base, 0x88079980);
}

PPC_WEAK_FUNC(sub_88079980) {
  __imp__sub_88079980(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079AA0) {
  ::morvex::test_title::NoteCall(base, 0x88079AA0);
}

PPC_WEAK_FUNC(sub_88079AA0) {
  __imp__sub_88079AA0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079B38) {
  ::morvex::test_title::NoteCall(base, 0x88079B38);
}

PPC_WEAK_FUNC(sub_88079B38) {
  __imp__sub_88079B38(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88079B80) {
  ::morvex::test_title::NoteCall(base, 0x88079B80);
}

PPC_WEAK_FUNC(sub_88079B80) {
  __imp__sub_88079B80(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807C0B8) {
  ::morvex::test_title::NoteCall(base, 0x8807C0B8);
}

PPC_WEAK_FUNC(sub_8807C0B8) {
  __imp__sub_8807C0B8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807D3E0) {
  ::morvex::test_title::NoteCall(base, 0x8807D3E0);
}

PPC_WEAK_FUNC(sub_8807D3E0) {
  __imp__sub_8807D3E0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807D508) {
  ::morvex::test_title::NoteCall(base, 0x8807D508);
}

PPC_WEAK_FUNC(sub_8807D508) {
  __imp__sub_8807D508(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807DD98) {
  ::morvex::test_title::NoteCall(base, 0x8807DD98);
}

PPC_WEAK_FUNC(sub_8807DD98) {
  __imp__sub_8807DD98(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807ECA0) {
  ::morvex::test_title::NoteCall(base, 0x8807ECA0);
}

PPC_WEAK_FUNC(sub_8807ECA0) {
  __imp__sub_8807ECA0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807ECB0) {
  ::morvex::test_title::NoteCall(base, 0x8807ECB0);
}

PPC_WEAK_FUNC(sub_8807ECB0) {
  __imp__sub_8807ECB0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F148) {
  ::morvex::test_title::NoteCall(base, 0x8807F148);
}

PPC_WEAK_FUNC(sub_8807F148) {
  __imp__sub_8807F148(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F190) {
  ::morvex::test_title::NoteCall(base, 0x8807F190);
}

PPC_WEAK_FUNC(sub_8807F190) {
  __imp__sub_8807F190(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F370) {
  ::morvex::test_title::NoteCall(base, 0x8807F370);
}

PPC_WEAK_FUNC(sub_8807F370) {
  __imp__sub_8807F370(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807F8D8) {
  ::morvex::test_title::NoteCall(base, 0x8807F8D8);
}

PPC_WEAK_FUNC(sub_8807F8D8) {
  __imp__sub_8807F8D8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807FBD8) {
  ::morvex::test_title::NoteCall(base, 0x8807FBD8);
}

PPC_WEAK_FUNC(sub_8807FBD8) {
  __imp__sub_8807FBD8(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807FE08) {
  ::morvex::test_title::NoteCall(base, 0x8807FE08);
}

PPC_WEAK_FUNC(sub_8807FE08) {
  __imp__sub_8807FE08(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_8807FEF0) {
  ::morvex::test_title::NoteCall(base, 0x8807FEF0);
}

PPC_WEAK_FUNC(sub_8807FEF0) {
  __imp__sub_8807FEF0(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88080888) {
  ::morvex::test_title::NoteCall(base, 0x88080888);
}

PPC_WEAK_FUNC(sub_88080888) {
  __imp__sub_88080888(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88080A10) {
  ::morvex::test_title::NoteCall(base, 0x88080A10);
}

PPC_WEAK_FUNC(sub_88080A10) {
  __imp__sub_88080A10(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88080B10) {
  ::morvex::test_title::NoteCall(base, 0x88080B10);
}

PPC_WEAK_FUNC(sub_88080B10) {
  __imp__sub_88080B10(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88081310) {
  ::morvex::test_title::NoteCall(base, 0x88081310);
}

PPC_WEAK_FUNC(sub_88081310) {
  __imp__sub_88081310(ctx, base);
}

PPC_FUNC_IMPL(__imp__sub_88086278) {
  ::morvex::test_title::NoteCall(base, 0x88086278);
}

PPC_WEAK_FUNC(sub_88086278) {
  __imp__sub_88086278(ctx, base);
}
