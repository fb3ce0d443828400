#pragma once
#include <cstdint>

namespace kivo {

class TAuditObj;

// Fills all 160 rows with made-up but plausible observations for demonstrations and
// replaces the comment; nothing is logged. The moments, hand hygiene and items
// follow the row number, so the compliance is always the same (100 of 150); the HCP
// types, letters and timer durations are random, seeded from the clock.
void AutoFill(TAuditObj &audit);
// The same with a given seed, for repeatable runs.
void AutoFill(TAuditObj &audit, std::uint32_t seed);

} // namespace kivo
