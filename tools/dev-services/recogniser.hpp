#pragma once
// Recognises speech offline with Debian's pocketsphinx (its command-line recogniser and en-us
// model), for the development speech service: small and rough, but the user's own words.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace dev_services {

// Whether the recogniser and sox (which brings the audio to its 16 kHz) are installed.
bool recogniser_installed();

// The words heard in 16-bit little-endian mono samples at `sample_rate`, in lower case and
// separated by single spaces (empty for silence), or why recognition failed.
std::expected<std::string, std::string> recognise(const std::vector<std::uint8_t>& pcm, int sample_rate);

}  // namespace dev_services
