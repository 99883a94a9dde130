#pragma once
// What a drive calls itself. A FUSE file system on a block device (ntfs-3g, exfat-fuse) gives no
// fsid, so the volume's UUID (NTFS's 64-bit serial, exFAT's 32-bit one) is what tells one such
// drive from another of the same kind and label.
#include <optional>
#include <string>

namespace kolv::core {

// The UUID of the volume the file system open as `fd` lies on, when it lies on a block device
// whose UUID can be read (udev's /dev/disk/by-uuid links, else the device itself read by
// libblkid); none for a file system on no device (bindfs) or a device this process cannot read.
// Read once per mount and media: later calls for the same mount answer from memory.
std::optional<std::string> volume_uuid(int fd);

}  // namespace kolv::core
