/* libnadrdyn: (facility header, filled in by its facility). */
#pragma once

#include "nadr_addr.h"
