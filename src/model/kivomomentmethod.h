#pragma once
// TMomentMethod is one of the shared types of the foundation.
#include "foundation/kivotypes.h"
