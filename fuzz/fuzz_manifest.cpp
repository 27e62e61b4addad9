// Collection manifests are outside input, written by hand or by any program:
// whatever the text, the reader returns a result or one line of refusal and
// never throws, and what it accepts is something the collection writer can
// write as given.
#include <cstdint>
#include <cstdlib>

#include "formats/formats.h"
#include "formats/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    formats::Bytes text(data, data + size);
    formats::Manifest m;
    std::string error;
    if (!formats::parse_manifest(text, "base", m, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    // A name is resolved against the manifest's folder unless it is absolute.
    for (const formats::ManifestEntry& e : m.entries)
        if (e.description.size() > formats::FPG_DESCRIPTION || e.file.empty()) std::abort();
    if (m.depth == formats::Depth::bits8 && m.palette.empty()) std::abort();
    return 0;
}
