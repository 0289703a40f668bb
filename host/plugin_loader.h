// Loading the filter plug-in. Every failure throws PluginError with one line
// naming the library file and what is wrong with it.
#ifndef HLSFILTER_HOST_PLUGIN_LOADER_H
#define HLSFILTER_HOST_PLUGIN_LOADER_H

#include <stdexcept>
#include <string>

#include "hlsfilter.h"

struct PluginError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class LoadedFilter {
public:
    // Loads the library at path (or, if empty, the default one beside the
    // executable) and creates one HLS filter from it.
    explicit LoadedFilter(const std::string& path);
    ~LoadedFilter();
    LoadedFilter(const LoadedFilter&) = delete;
    LoadedFilter& operator=(const LoadedFilter&) = delete;

    Filter* filter() const { return filter_; }
    FilterBase* base() const { return static_cast<FilterBase*>(filter_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* library_ = nullptr;
    Filter* filter_ = nullptr;
};

// Where the plug-in is looked for without --plugin: beside the executable,
// in the installed tree's plug-in folder (lib/hlsfilter, found relative to
// the executable), or in a build tree's plugin folder.
std::string DefaultPluginPath();

#endif
