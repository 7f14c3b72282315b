/*
 * Reads the fault point once, so ok() never changes afterwards.
 */
#include "platform/audio/com_scope.h"

#include "platform/fault.h"

namespace qvplat {

ComScope::ComScope() : ok_(!fault::hit("com.init.fail")) {}

}  // namespace qvplat
