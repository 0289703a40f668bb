// hlsadjust: applies the hlsfilter plug-in to image files.
#include <stdio.h>

#include <new>
#include <string>

#include "adjust.h"
#include "batch.h"
#include "options.h"
#include "output_file.h"
#include "plugin_loader.h"
#include "terminal.h"

namespace {

int Run(const Options& o)
{
    SetQuietNotices(o.quiet);
    // A mode returns before LoadedFilter is built, so the settings, demo and batch handling below
    // do not apply to it.
    if (!o.mode.empty()) return ForInput(o.files[0], [&] { ConvertFile(o); }) ? 0 : kExitFileError;
    LoadedFilter loaded(o.plugin);
    FilterBase* filter = loaded.base();
    if (!o.params.empty()) filter->SetParams(o.params.c_str());
    // Set after the params and before the printing below, so that GetParams is asked once both are
    // in.
    if (!o.record.empty()) filter->SetParams(("HLS " + o.record + ";").c_str());
    if (o.printParams) printf("%s\n", filter->GetParams());
    if (!o.demo.empty()) {
        RenderDemo(o, loaded);
        return 0;
    }
    if (!o.outputDir.empty() || o.inPlace) return RunBatch(o, *filter);
    // With other than two files this falls through to success, as when only parameters were to be
    // printed.
    if (o.files.size() == 2 && !ForInput(o.files[0], [&] { AdjustFile(o.files[0], o.files[1], o, *filter); })) {
        return kExitFileError;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes first, so that the handlers stand before an output file can be opened.
    RemoveTemporaryFilesOnSignals();
    // The std::exception handler stands last: placed first, it would also take PluginError and
    // return kExitFileError instead of kExitPlugin.
    try {
        return Run(ParseArguments(argc, argv));
    } catch (const UsageError& e) {
        PrintError(e.what());
        return kExitUsage;
    } catch (const PluginError& e) {
        PrintError(e.what());
        return kExitPlugin;
    } catch (const FileError& e) {
        PrintError(e.what());
        return kExitFileError;
    } catch (const std::bad_alloc&) {
        fputs("hlsadjust: out of memory\n", stderr);
        return kExitFileError;
    } catch (const std::exception& e) {
        fprintf(stderr, "hlsadjust: %s\n", e.what());
        return kExitFileError;
    }
}
