// storage_paths.h - the fixed files the storage inventory reads.
//
// The program always reads the appliance's own files; unit tests that run
// outside the appliance point these at fixtures. Nothing else may change
// them, and changing them alters only which file is read.
#pragma once

namespace vos::storage {

// VOLUME_TABLE_PATH unless a test says otherwise.
extern const char *gszVolumeTablePath;
// FS_MOUNT_TABLE_PATH unless a test says otherwise.
extern const char *gszMountTablePath;

} // namespace vos::storage
