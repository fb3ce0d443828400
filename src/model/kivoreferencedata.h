#pragma once
#include "foundation/kivotypes.h"

#include <QStringList>

namespace kivo {

class TIniFile;

// The reference data an audit is read, shown and sent against: the server's HCP types
// and moment labels, the units and the moment method. The device reads it from its
// configuration file; a server passes what it keeps itself, so no working folder is
// needed to interpret an audit.
struct TReferenceData {
    QStringList HCPTypes; // "id=name" lines; only integer ids, in stored order
    QStringList Moments;  // "key=label" lines, in stored order
    QStringList PCAList;  // "id=facility|area" lines, in stored order
    TMomentMethod MomentMethod = mmFour_Moments_Method;

    // What the device's configuration file holds.
    static TReferenceData FromConfig(const TIniFile &ini);
    // FromConfig of the configuration file of the working directory.
    static TReferenceData FromDeviceConfig();

    bool operator==(const TReferenceData &) const = default;
};

} // namespace kivo
