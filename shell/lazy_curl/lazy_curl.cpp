// libcurl, opened when first called. Each function here stands in for the
// libcurl function of the same name; when libcurl cannot be opened they fail
// the way libcurl itself reports an unusable library.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// The name the development package's libcurl.so points to.
constexpr char kLibrary[] = "libcurl.so.4";

struct Library {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
};

template <class F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

Library open_library() {
  // Never closed: libcurl's TLS libraries cannot be unloaded.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  Library api;
  bool complete = find(library, "curl_global_init", api.global_init) &&
                  find(library, "curl_easy_init", api.easy_init) &&
                  find(library, "curl_easy_setopt", api.easy_setopt) &&
                  find(library, "curl_easy_getinfo", api.easy_getinfo) &&
                  find(library, "curl_easy_perform", api.easy_perform) &&
                  find(library, "curl_easy_cleanup", api.easy_cleanup) &&
                  find(library, "curl_easy_strerror", api.easy_strerror);
  return complete ? api : Library{};
}

const Library& library() {
  static const Library loaded = open_library();
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& api = library();
  return api.global_init ? api.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& api = library();
  return api.easy_init ? api.easy_init() : nullptr;
}

// The one variadic argument is read with the type that the option's number
// range gives it, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& api = library();
  if (!api.easy_setopt) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = api.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = api.easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = api.easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = api.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = api.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every information item is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& api = library();
  if (!api.easy_getinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode code = api.easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto& api = library();
  return api.easy_perform ? api.easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  const auto& api = library();
  if (api.easy_cleanup) api.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& api = library();
  return api.easy_strerror ? api.easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

}  // extern "C"
