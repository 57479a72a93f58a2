// jemalloc's settings for the programs, read when the process starts; MALLOC_CONF in the
// environment still overrides them. "thp:always" asks for transparent huge pages for the heap
// and "metadata_thp:always" for the allocator's own tables, where the system leaves huge pages
// to the program (the "madvise" setting, Debian's default); where it refuses them, nothing
// changes. The heap then costs one fault per 2 MiB instead of one per 4 KiB page.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always";
}
