// Test mode tamsel_normal, in the form the recompiler writes. Written by
// generated/mode_common/write_test_modes.py; do not edit.
#pragma once

#define PPC_IMAGE_BASE 0x88000000u
#define PPC_IMAGE_SIZE 0x7B0000u
#define PPC_CODE_BASE 0x88070000u
#define PPC_CODE_SIZE 0x1DDEA4u
