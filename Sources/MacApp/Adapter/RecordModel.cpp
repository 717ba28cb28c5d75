// The list models' base, here for its meta-object.
#include "MacApp/Adapter/RecordModel.hpp"
