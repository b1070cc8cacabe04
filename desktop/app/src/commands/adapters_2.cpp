/*
 * Covers table positions 28 to 41, for both the adapters and the placeholder handlers.
 */
#include "desktop/app/src/commands/adapter.h"

namespace zarp::desktop::commands::adapters {

const Slice kSlice2 = slice_adapters<2 * kSliceSize>();
void set_unbuilt_2(HandlerTable& table) { set_unbuilt<2 * kSliceSize>(table); }

}  // namespace zarp::desktop::commands::adapters
