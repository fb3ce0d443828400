#pragma once
#include <cstdint>

namespace kivo {

// Which moment check boxes an audit offers. Stored in audit files and settings by
// ordinal. Kept in its own header so it can move to the shared types in one step.
enum TMomentMethod : std::uint8_t {
    mmFour_Moments_Method = 0,
    mmFive_Moments_Method = 1,
    mmTwo_Moments_Method = 2,
};

} // namespace kivo
