/* The header's version macros name the project's version (passed in by the
 * build), and ADB_VERSION packs them as documented. */
#include "adb.h"

#include <stdio.h>

int main(void)
{
    const int packed = PROJECT_MAJOR * 10000 + PROJECT_MINOR * 100 + PROJECT_PATCH;

    if (ADB_VERSION_MAJOR != PROJECT_MAJOR || ADB_VERSION_MINOR != PROJECT_MINOR ||
        ADB_VERSION_PATCH != PROJECT_PATCH || ADB_VERSION != packed) {
        fprintf(stderr, "adb.h says %d.%d.%d (%d), the project is %d.%d.%d (%d)\n", ADB_VERSION_MAJOR,
                ADB_VERSION_MINOR, ADB_VERSION_PATCH, ADB_VERSION, PROJECT_MAJOR, PROJECT_MINOR,
                PROJECT_PATCH, packed);
        return 1;
    }
#if ADB_VERSION < 10000
#error "ADB_VERSION must be usable in #if"
#endif
    printf("version_test: adb.h is %d.%d.%d\n", ADB_VERSION_MAJOR, ADB_VERSION_MINOR, ADB_VERSION_PATCH);
    return 0;
}
