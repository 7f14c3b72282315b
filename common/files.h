#pragma once
// The file helpers in one include: the data folder, lock files, atomic
// writes, readers, and file times, names and listings.
#include "common/atomic_write.h"
#include "common/data_folder.h"
#include "common/file_names.h"
#include "common/file_read.h"
#include "common/lock_file.h"
