#pragma once
// This folder holds the file pieces built over the platform's files.
//
// The file helpers in one include: the data folder, lock files, atomic
// writes, readers, and file times, names and listings.
#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_names.h"
#include "common/files/file_read.h"
#include "common/files/lock_file.h"
