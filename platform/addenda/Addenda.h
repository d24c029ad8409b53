// Everything of the addenda layer in one include.
#pragma once

#include "Bitmap.h"
#include "Colours.h"
#include "Controls.h"
#include "Csv.h"
#include "Geometry.h"
#include "ListEditor.h"
#include "Strings.h"
#include "TextDrawing.h"
#include "TextView.h"
