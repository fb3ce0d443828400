#pragma once
#include <cstdint>

namespace kivo {

// Stored in the configuration file by ordinal; the settings keep them as a byte.
enum TSyncMethod : std::uint8_t {
    smTalvenor = 0,   // on-site appliance
    smStandalone = 1, // hosted server
};

enum TkivoOutputFileFormats : std::uint8_t {
    mfTalvenor = 0,
    mfIScrub = 1,
    mfJustCleanYourHands = 2,
};

enum TMomentMethod : std::uint8_t {
    mmFour_Moments_Method = 0,
    mmFive_Moments_Method = 1,
    mmTwo_Moments_Method = 2,
};

} // namespace kivo
