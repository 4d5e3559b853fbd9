#include "kolm/platform/guest_map.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

// The host branch (the cross-descriptor mapping call) is not built here: this
// is the plain-Linux file mapping.

int KOLMMapGuestPages(int crossFd, const uint64_t* pages, uint64_t numPages, void** address) {
  if (crossFd < 0) {
    return -EBADF;
  }
  if (pages == nullptr || numPages == 0 || numPages > (UINT64_MAX / KOLM_GUEST_PAGE_BYTES) - 2) {
    return -EINVAL;
  }
  struct stat st;
  if (fstat(crossFd, &st) != 0) {
    return -errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return -ENODEV;
  }
  // Whole pages only: a page past the end of the file would fault when touched.
  const uint64_t filePages = static_cast<uint64_t>(st.st_size) / KOLM_GUEST_PAGE_BYTES;
  for (uint64_t i = 0; i < numPages; i++) {
    if (pages[i] >= filePages) {
      return -EINVAL;
    }
  }
  const uint64_t reserved = (numPages + 2) * KOLM_GUEST_PAGE_BYTES;
  void* base =
      mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    return -errno;
  }
  auto* first = static_cast<uint8_t*>(base) + KOLM_GUEST_PAGE_BYTES;
  // Runs of consecutive page numbers go in one call.
  for (uint64_t i = 0; i < numPages;) {
    uint64_t run = 1;
    while (i + run < numPages && pages[i + run] == pages[i] + run) {
      run++;
    }
    void* at =
        mmap(first + i * KOLM_GUEST_PAGE_BYTES, run * KOLM_GUEST_PAGE_BYTES, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED, crossFd, static_cast<off_t>(pages[i] * KOLM_GUEST_PAGE_BYTES));
    if (at == MAP_FAILED) {
      const int err = errno;
      munmap(base, reserved);
      return -err;
    }
    i += run;
  }
  *address = first;
  return 0;
}

int KOLMUnmapGuestPages(void* address, uint64_t numPages) {
  if (address == nullptr || numPages == 0 || numPages > (UINT64_MAX / KOLM_GUEST_PAGE_BYTES) - 2) {
    return -EINVAL;
  }
  auto* base = static_cast<uint8_t*>(address) - KOLM_GUEST_PAGE_BYTES;
  if (munmap(base, (numPages + 2) * KOLM_GUEST_PAGE_BYTES) != 0) {
    return -errno;
  }
  return 0;
}
