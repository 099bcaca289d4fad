/* driver.h - what the fuzz targets' standalone drivers share. */
#ifndef PROCPOOL_FUZZ_DRIVER_H
#define PROCPOOL_FUZZ_DRIVER_H
#include <stdio.h>
#include <string>

/* Reads the whole file at path into out; false (with perror) when it
 * can't be opened. */
inline bool driver_read_file(const char *path, std::string &out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return false;
    }
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return true;
}

#endif
