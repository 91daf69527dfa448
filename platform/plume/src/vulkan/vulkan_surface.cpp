// Stand-in for plume's Vulkan backend: the window surface of each platform.
#include "vulkan_internal.h"

#if defined(VK_USE_PLATFORM_XCB_KHR)
#include <dlfcn.h>
#endif

namespace plume::vk {

// Turns a RenderWindow into a VkSurfaceKHR through the window-system branch chosen at compile
// time, and answers VK_NULL_HANDLE on failure, so the caller has to test the handle. A branch that
// reaches the driver leaves its result in `res` for the shared check at the end; the early returns
// bypass that check.
VkSurfaceKHR CreateSurface(VkInstance instance, const RenderWindow& window) {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
#if defined(VK_USE_PLATFORM_XLIB_KHR)
  if (window.display == nullptr || window.window == 0) {
    std::fprintf(stderr, "plume: no X11 window for the surface\n");
    return VK_NULL_HANDLE;
  }
  // Keeps this value when neither entry point is loaded, so the shared check below reports the
  // missing extension.
  VkResult res = VK_ERROR_EXTENSION_NOT_PRESENT;
  if (vkCreateXlibSurfaceKHR != nullptr) {
    VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    info.dpy = static_cast<Display*>(window.display);
    info.window = static_cast<Window>(window.window);
    res = vkCreateXlibSurfaceKHR(instance, &info, nullptr, &surface);
  } else if (vkCreateXcbSurfaceKHR != nullptr) {
    // Drivers that offer only the XCB surface: the Xlib display's XCB
    // connection, from libX11-xcb (looked up at run time).
    using GetConnection = xcb_connection_t* (*)(Display*);
    // Being static, the handle is opened once and never closed; a failed open is remembered too,
    // so later calls go straight to the error path.
    static void* lib = dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
    auto get = lib ? reinterpret_cast<GetConnection>(dlsym(lib, "XGetXCBConnection")) : nullptr;
    if (get == nullptr) {
      std::fprintf(stderr, "plume: no XCB connection for the X11 window (libX11-xcb)\n");
      return VK_NULL_HANDLE;
    }
    VkXcbSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR};
    info.connection = get(static_cast<Display*>(window.display));
    // Xlib and XCB share the server's window ids, so only the connection needs looking up.
    info.window = static_cast<xcb_window_t>(window.window);
    res = vkCreateXcbSurfaceKHR(instance, &info, nullptr, &surface);
  }
#elif defined(VK_USE_PLATFORM_METAL_EXT)
  if (window.view == nullptr || vkCreateMetalSurfaceEXT == nullptr) return VK_NULL_HANDLE;
  VkMetalSurfaceCreateInfoEXT info{VK_STRUCTURE_TYPE_METAL_SURFACE_CREATE_INFO_EXT};
  // Vulkan expects a CAMetalLayer here, so `view` must point to one.
  info.pLayer = window.view;
  VkResult res = vkCreateMetalSurfaceEXT(instance, &info, nullptr, &surface);
#else
  VkResult res = VK_ERROR_EXTENSION_NOT_PRESENT;
#endif
  if (res != VK_SUCCESS) {
    PLUME_VK_FAIL("surface creation", res);
    return VK_NULL_HANDLE;
  }
  return surface;
}

}  // namespace plume::vk
