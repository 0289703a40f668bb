/*
 * Finds the filter library, opens it, and has its CreateInstance function make one object, which
 * is kept only if its identifier matches. The object's code lives in the library, so the object is
 * deleted before the library is closed. A constructor that throws gets no destructor call, so each
 * failure after dlopen releases by hand what it holds.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

std::string ExecutableDirectory()
{
    char buffer[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return ".";
    const std::string path(buffer, size_t(length));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string IdentifierText(FilterId id)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x20534C48 gives 0x48, 0x4C, 0x53, 0x20, which is "HLS ".
        const char c = static_cast<char>((id >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

}  // namespace

std::string DefaultPluginPath()
{
    const std::string directory = ExecutableDirectory();
    const std::string candidates[] = {
        directory + "/libhlsfilter.so",
        directory + "/" HLSFILTER_PLUGIN_FROM_BIN,
        directory + "/../plugin/libhlsfilter.so",
    };
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    // With none present, the first candidate still gives dlopen a path to name in its error.
    return candidates[0];
}

LoadedFilter::LoadedFilter(const std::string& path)
    : path_(path.empty() ? DefaultPluginPath() : path)
{
    // A path without "/" would send dlopen searching the library path.
    if (path_.find('/') == std::string::npos) path_ = "./" + path_;
    library_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        throw PluginError("cannot load plug-in " + path_ + ": " + dlerror() +
                          " (use --plugin PATH to name another build)");
    }
    // Clears any earlier error, so that what dlerror returns after dlsym belongs to that lookup.
    dlerror();
    void* symbol = dlsym(library_, "CreateInstance");
    const char* error = dlerror();
    if (error != nullptr || symbol == nullptr) {
        dlclose(library_);
        throw PluginError("plug-in " + path_ +
                          " has no CreateInstance function: is it an hlsfilter plug-in?");
    }
    CreateInstanceFn create = reinterpret_cast<CreateInstanceFn>(symbol);
    filter_ = create();
    if (filter_ == nullptr) {
        dlclose(library_);
        throw PluginError("plug-in " + path_ + " could not create a filter (out of memory?)");
    }
    const FilterId id = filter_->GetId();
    if (id != 0x20534C48) {
        delete filter_;
        dlclose(library_);
        throw PluginError("plug-in " + path_ + " made a filter with identifier \"" +
                          IdentifierText(id) + "\", expected \"HLS \"");
    }
}

LoadedFilter::~LoadedFilter()
{
    // The filter's destructor runs code from the library, so closing it first would leave that
    // call without code.
    delete filter_;
    dlclose(library_);
}
