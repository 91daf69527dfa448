// The application class: the kit's framework drives it through its hooks.
#include <cstdio>
#include <cstring>

#include "dev/input_script.h"
#include "launcher/shader_stamp.h"
#include "main/app_keys.h"
#include "main/module_registration.h"
#include "main/morvex_app.h"
#include "main/renderer_glue.h"
#include "main/settings_file.h"
#include "main/settings_writer.h"
#include "main/program/shader_dump_source.h"
#include "main/title_exit.h"
#include "rex/cvar.h"
#include "rex/filesystem.h"
#include "rex/logging.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/immediate_drawer.h"
#include "rex/ui/keybinds.h"
#include "rex/ui/windowed_app_context.h"
#include "shader_package/translate_tool.h"

namespace morvex {
namespace {
constexpr char kWindowTitle[] = "Quellanthorix Morvex v1.5.8 [rirerod-v0.9.3.1-Release]";
}  // namespace

rex::PPCImageInfo DefaultImageConfig() {
  rex::PPCImageInfo info = PPCImageConfig;
  info.register_modules = &RegisterRecompiledModules;
  return info;
}

MorvexApp::MorvexApp(rex::ui::WindowedAppContext& ctx)
    : rex::ReXApp(ctx, "morvex", DefaultImageConfig(), "") {}

MorvexApp::~MorvexApp() {
  // Cleared just when it still points here, so another instance that has taken the slot is left
  // alone.
  if (instance_.load() == this) instance_.store(nullptr);
  // The capture thread is joined by OnShutdown; a normal exit never
  // destroys this object.
  if (capture_thread_.joinable()) {
    // The stop flag goes up before the join, or the join could wait on a thread that was never
    // told to end. Destroying a joinable std::thread would terminate the process.
    capture_stop_.store(true, std::memory_order_release);
    capture_thread_.join();
  }
}

std::unique_ptr<rex::ui::WindowedApp> MorvexApp::Create(rex::ui::WindowedAppContext& ctx) {
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<rex::ui::WindowedApp>(new MorvexApp(ctx));
}

void MorvexApp::OnConfigurePaths(rex::PathConfig& paths) { ConfigureMorvexPaths(paths); }

void MorvexApp::OnSaveSettings() { SaveMorvexIni(rex::filesystem::GetExecutableFolder()); }

void MorvexApp::OnPostInitLogging() {
  // A chosen d3d12 is turned into vulkan before either tool can run; a missing flag or another
  // value stays untouched.
  if (std::optional<std::string> backend = rex::cvar::Query("norvi_gpu_backend");
      backend && *backend == "d3d12") {
    rex::cvar::SetFlagByName("norvi_gpu_backend", "vulkan");
  }
  // Both tools end the process, so with both flags set the stamp is written and no translation
  // runs.
  if (!flags::morvex_norvi_stamp().empty()) RunStampTool();
  if (!flags::morvex_norvi_translate().empty()) RunTranslateTool();
}

void MorvexApp::RunStampTool() {
  const std::string& folder = flags::morvex_norvi_stamp();
  std::string error;
  const bool ok = launcher::WritePackageStamp(std::filesystem::u8path(folder), error);
  if (ok) {
    REX_INFO(rex::LogCore(), "Shader stamp: wrote vulkan_spirv.stamp in {} ({})", folder,
             launcher::ShaderBuildId());
  } else {
    REX_ERROR(rex::LogCore(), "Shader stamp FAILED: {}", error);
    std::fprintf(stderr, "Shader stamp FAILED: %s\n", error.c_str());
  }
  // The process ends here: flush the log first so the lines above survive.
  rex::FlushLogs();
  std::fflush(nullptr);
  // The exit status carries the outcome: 0 for a written stamp, 1 for a failure.
  rex::ui::EndProcess(ok ? 0 : 1);
}

void MorvexApp::RunTranslateTool() {
  norvi_tool::TranslateArgs args;
  args.dump = flags::morvex_norvi_translate();
  args.output = flags::morvex_norvi_translate_out();
  args.common = flags::morvex_norvi_translate_common();
  args.hlsl = flags::morvex_norvi_translate_hlsl();
  args.dxcompiler = flags::morvex_norvi_dxcompiler();
  REX_INFO(rex::LogCore(), "Shader translate: {} (Pellacor built in)", args.dump);
  std::string error;
  // The code and the error text are handled separately: the text decides whether a failure is
  // logged, the code alone becomes the exit status.
  const int code = norvi_tool::Translate(args, error);
  if (!error.empty()) {
    REX_ERROR(rex::LogCore(), "Shader translate FAILED: {}", error);
    std::fprintf(stderr, "Shader translate FAILED: %s\n", error.c_str());
  }
  REX_INFO(rex::LogCore(), "Shader translate: exit {}", code);
  rex::FlushLogs();
  norvi_tool::EndProcess(code);
}

void MorvexApp::OnPreSetup(rex::RuntimeConfig& config) {
  // A plugin already named in the configuration wins; xenos fills in for an empty name.
  if (config.gpu_plugin.empty()) config.gpu_plugin = "xenos";
  rex::cvar::SetFlagByName("mnk_mode", "true");
  rex::cvar::SetFlagByName("mnk_mouse_capture", "false");
  // The stamp check is needed just when Norvi is asked for and its game shaders are not built in.
  // It stands before the RendererActive call below so that a fallback is on record before the
  // runtime is configured for one renderer or the other.
  if (renderer_glue::RendererChoice() == "norvi" && !renderer_glue::GameShadersBuiltIn()) {
    std::string message;
    const launcher::StampStatus status =
        launcher::CheckPackageStamp(rex::filesystem::GetExecutableFolder(), message);
    // Just these two results switch the renderer; with any other the choice stands.
    if (status == launcher::StampStatus::NoPackage || status == launcher::StampStatus::OtherBuild) {
      renderer_glue::FallBackToDefault(message);
      REX_WARN(rex::LogCore(),
               "[norvi-fallback] Renderer: default (the xenos plugin) this session, not Norvi "
               "(morvex_renderer = norvi): {}. Norvi would draw a black game without this build's "
               "shaders. F2 -> Settings -> {} the shaders, then start the game again",
               message, status == launcher::StampStatus::OtherBuild ? "Redo" : "Prepare");
    }
  }
  if (renderer_glue::RendererActive()) {
    renderer_glue::ConfigureRuntime(config);
    REX_INFO(rex::LogCore(),
             "Renderer: Norvi (morvex_renderer = norvi); the xenos plugin is not loaded");
  }
}

std::unique_ptr<rex::ui::ImmediateDrawer> MorvexApp::OnCreateImmediateDrawer() {
  if (renderer_glue::RendererActive()) return renderer_glue::CreateOverlayDrawer();
  // Null when Norvi is off: this class then brings no drawer of its own.
  return nullptr;
}

void MorvexApp::OnConfigureFonts(ImFontAtlas* atlas) {
  launcher::LauncherDialog::AddFonts(atlas);
  rex::ui::SetSettingsOverlayFontPicker(&launcher::LauncherDialog::PickFont);
}

void MorvexApp::OnCreateDialogs(rex::ui::ImGuiDrawer* drawer) {
  // Published before the key bindings exist. The release store lets a thread that reads the
  // pointer with acquire see what was set up before it.
  instance_.store(this, std::memory_order_release);
  rex::ui::RegisterBind("bind_title_exit", "Escape", "Exit the game from the title screen",
                        [this] { OnTitleExitBinding(*this); });
  rex::ui::RegisterBind("bind_launcher", "F2", "Open the settings screen (renderer, display, DLC)",
                        [this] { OnLauncherBinding(); });
}

std::optional<rex::PathConfig> MorvexApp::OnFinalizePaths(rex::PathConfig paths,
                                                          ResumeCallback resume) {
  if (renderer_glue::RendererActive()) {
    // The drawer goes in as a callable, so it is looked up when asked for instead of being fixed
    // at this moment. A failed start is logged and the launcher step still follows.
    if (!renderer_glue::StartRenderer(app_context(), window(), [this] { return imgui_drawer(); })) {
      REX_ERROR(rex::LogCore(), "Norvi: StartRenderer failed; the game will run without a picture");
    }
  }
  return FinalizePathsThroughLauncher(std::move(paths), std::move(resume));
}

void MorvexApp::OnPostLoadXexImage() {
  // Runs at this hook because KernelDumpSource can hand out the executable's image only once the
  // kernel has that module.
  if (!flags::morvex_norvi_dump_shaders().empty()) RunShaderDumpTool();
}

void MorvexApp::RunShaderDumpTool() {
  const std::string& folder = flags::morvex_norvi_dump_shaders();
  norvi_tool::DumpResult result;
  std::string error;
  norvi_tool::KernelDumpSource source;
  const auto log = [](const std::string& line) { REX_INFO(rex::LogCore(), "{}", line); };
  if (norvi_tool::DumpShaders(source, std::filesystem::u8path(folder), result, error, log)) {
    REX_INFO(rex::LogCore(), "Shader dump: {} unique shaders from {} occurrences ({} rejected) written to {}",
             result.unique_shaders, result.occurrences, result.rejected, folder);
  } else {
    REX_ERROR(rex::LogCore(), "Shader dump FAILED: {}", error);
  }
  // The notes are logged after a failure too, and the exit is requested either way. Unlike the
  // stamp and translate runs, this one leaves through the window's close request.
  for (const std::string& note : result.notes) REX_INFO(rex::LogCore(), "Shader dump: {}", note);
  RequestExit("shader dump done");
}

void MorvexApp::OnPostSetup() {
  if (renderer_glue::RendererActive()) {
    // The vblank starts only after the title's Direct3D calls are bound. If binding fails it stays
    // off, yet the capture is still started.
    if (renderer_glue::BindTitleDirect3D()) {
      renderer_glue::StartVblank();
    } else {
      REX_ERROR(rex::LogCore(), "Norvi: the runtime has no guest memory; the title's Direct3D calls find no hooks");
    }
    StartNorviCapture();
  }
  // Independent of the renderer, so a script also runs with the xenos plugin.
  if (!flags::morvex_input_script().empty()) {
    dev::StartInputScript(std::string(flags::morvex_input_script()));
  }
}

void MorvexApp::OnPreLaunchModule() {
  if (rex::ui::Window* w = window()) w->SetTitle(kWindowTitle);
  InstallBundledDlc();
}

void MorvexApp::OnWindowPixelSizeChanged(uint32_t, uint32_t) {
  // The new size is not passed on; the renderer is told just that it changed.
  if (renderer_glue::RendererActive()) renderer_glue::OnWindowResized();
}

void MorvexApp::OnShutdown() {
  // The order matters: the script stops first, the capture thread is joined next, then the vblank
  // stops, and the renderer goes last, so the capture thread cannot outlive it.
  dev::StopInputScript();
  if (renderer_glue::RendererActive()) {
    capture_stop_.store(true, std::memory_order_release);
    if (capture_thread_.joinable()) capture_thread_.join();
    renderer_glue::StopVblank();
    renderer_glue::ShutdownRenderer();
  }
}

}  // namespace morvex

namespace rex::ui {
WindowedAppCreator GetWindowedAppCreator() { return &morvex::MorvexApp::Create; }
}  // namespace rex::ui
