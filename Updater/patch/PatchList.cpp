#include "patch/PatchList.h"
