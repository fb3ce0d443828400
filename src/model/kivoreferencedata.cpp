/*
 * Copies HCP types, moments, units and moment method out of a configuration into one
 * self-contained value.
 */
#include "model/kivoreferencedata.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"

namespace kivo {

TReferenceData TReferenceData::FromConfig(const TIniFile &ini)
{
    TReferenceData data;
    data.HCPTypes = HCPTypeLines(ini);
    data.Moments = ini.ReadSectionValues(cfg::Moments);
    data.PCAList = ini.ReadSectionValues(cfg::PCA);
    data.MomentMethod = ReadMomentMethod(ini);
    return data;
}

// The configuration may be a temporary: the result keeps its own lists.
TReferenceData TReferenceData::FromDeviceConfig() { return FromConfig(ReadConfig()); }

} // namespace kivo
