#include "tests/notify/fixture.h"
