// Keys of the present, the scan-out and the frame capture (defined in present_keys.cpp).
#pragma once

#include <string>

bool& norvi_vsync();
bool& morvex_fill_crop();
bool& quelm_norvi_game_gamma();
std::string& quelm_norvi_diag_show_texture();
double& quelm_norvi_diag_show_gamma();
bool& quelm_norvi_capture_raw();
