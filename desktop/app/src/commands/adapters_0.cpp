/*
 * Instantiates the adapters and placeholder handlers for table positions 0 to 13.
 */
#include "desktop/app/src/commands/adapter.h"

namespace zarp::desktop::commands::adapters {

const Slice kSlice0 = slice_adapters<0 * kSliceSize>();
void set_unbuilt_0(HandlerTable& table) { set_unbuilt<0 * kSliceSize>(table); }

}  // namespace zarp::desktop::commands::adapters
