/*
 * Wraps the stored data as a successful result, never an error.
 */
#include "orvanta/foundation/core/DataProvider.h"

namespace OrvantaCore {

void DataBlob::getData(DataHandler handler) {
  handler(TypedData{data_, std::nullopt});
}

}  // namespace OrvantaCore
