// The TLS directory of a PE32+ image: the template, the index cell and the callbacks.
#include <utility>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

constexpr std::uint32_t kMaxTlsCallbacks = 1024;
constexpr std::uint32_t kMaxTlsBytes = 16u << 20;

}  // namespace

bool ReadTls(const ImageReader& reader, std::optional<ImageTls>& result) {
    const DataDirectory& directory = reader.Layout().directories[kTlsDirectory];
    if (!directory.Present()) {
        return true;
    }
    // These four hold addresses relative to the preferred base, not RVAs, so RvaOfAddress has to
    // convert them.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t index = 0;
    std::uint64_t callbacks = 0;
    std::uint32_t zeroFill = 0;
    if (!reader.ImageValue(directory.rva, start) || !reader.ImageValue(directory.rva + 8ull, end) ||
        !reader.ImageValue(directory.rva + 16ull, index) ||
        !reader.ImageValue(directory.rva + 24ull, callbacks) ||
        !reader.ImageValue(directory.rva + 32ull, zeroFill)) {
        return reader.Refuse("the TLS directory lies outside the sections");
    }
    ImageTls tls;
    std::uint32_t lastRva = 0;
    // Start and end both zero mean no template. Otherwise the last byte is tested through end - 1,
    // since end itself may lie just past the image: 0x180005000 to 0x180005200 is 0x200 bytes, and
    // 0x1800051FF must be inside.
    if ((start != 0 || end != 0) && (end < start || end - start > kMaxTlsBytes ||
                                     !reader.RvaOfAddress(start, tls.templateRva) ||
                                     (end > start && !reader.RvaOfAddress(end - 1, lastRva)))) {
        return reader.Refuse("the TLS template lies outside the image");
    }
    tls.templateBytes = static_cast<std::uint32_t>(end - start);
    if (zeroFill > kMaxTlsBytes) {
        return reader.Refuse("the TLS zero fill is out of range");
    }
    tls.zeroFillBytes = zeroFill;
    std::uint32_t indexEnd = 0;
    // The index cell is four bytes wide, so its first and its last byte must both convert.
    if (!reader.RvaOfAddress(index, tls.indexRva) || !reader.RvaOfAddress(index + 3, indexEnd)) {
        return reader.Refuse("the TLS index lies outside the image");
    }
    // An address inside the image can still fall in a gap between sections. Reading the template
    // once and dropping the bytes finds that out here.
    std::vector<std::uint8_t> probe(tls.templateBytes);
    if (!reader.ImageBytes(tls.templateRva, probe.data(), probe.size())) {
        return reader.Refuse("the TLS template lies outside the sections");
    }
    if (callbacks != 0) {
        std::uint32_t arrayRva = 0;
        if (!reader.RvaOfAddress(callbacks, arrayRva)) {
            return reader.Refuse("the TLS callbacks lie outside the image");
        }
        for (std::uint32_t i = 0;; ++i) {
            std::uint64_t callback = 0;
            // A zero ends the array and must come within the first 1024 slots, so at most 1023
            // callbacks pass.
            if (i == kMaxTlsCallbacks ||
                !reader.ImageValue(std::uint64_t{arrayRva} + 8ull * i, callback)) {
                return reader.Refuse("the TLS callback array has no end inside the sections");
            }
            if (callback == 0) {
                break;
            }
            std::uint32_t callbackRva = 0;
            if (!reader.RvaOfAddress(callback, callbackRva)) {
                return reader.Refuse("a TLS callback lies outside the image");
            }
            tls.callbackRvas.push_back(callbackRva);
        }
    }
    // Set last, so a refusal above leaves result untouched.
    result = std::move(tls);
    return true;
}

}  // namespace pe_runner
