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

// Whether the method offers moment 1..5: all five, 1 to 4, or 1 and 4. A moment not
// offered cannot be ticked, so a row with it was recorded under another method.
inline bool MomentOffered(TMomentMethod method, int moment)
{
    switch (method) {
    case mmFive_Moments_Method: return moment >= 1 && moment <= 5;
    case mmTwo_Moments_Method: return moment == 1 || moment == 4;
    default: return moment >= 1 && moment <= 4;
    }
}

} // namespace kivo
