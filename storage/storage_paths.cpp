// The fixed files the storage inventory reads.
#include "storage_paths.h"

#include "storage.h"

namespace vos::storage {

const char *gszVolumeTablePath = VOLUME_TABLE_PATH;
const char *gszMountTablePath = FS_MOUNT_TABLE_PATH;

} // namespace vos::storage
