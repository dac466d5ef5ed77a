#include "screen/HMemDC.h"
