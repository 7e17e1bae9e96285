/*
 * Holds fixed name tables indexed by product, model and channel-type number, plus helpers that
 * turn an index or a bit mask into names. The model and description tables share one index, and
 * indexes 12 to 19 are empty strings in both.
 */
#include "inventory/name_tables.h"

namespace orv {

const char* const NAME_POD[kProductNameCount] = {"Orvistar"};

const char* const NAME_MOD[kModelNameCount] = {
    "K7710-GPRS-C",
    "K7710-HSDPA-C",
    "K7710-GPRS-IEC",
    "K7710-HSDPA-IEC",
    "Tramix 4410-5-RJ45-C",
    "Tramix 4410-5-M12-C",
    "Tramix 4410-9-RJ45-C",
    "Tramix 4410-9-M12-C",
    "Tramix 4410-5-RJ45-IEC",
    "Tramix 4410-5-M12-IEC",
    "Tramix 4410-9-RJ45-IEC",
    "Tramix 4410-9-M12-IEC",
    "", "", "", "", "", "", "", "",
    "K7710-GPRS-C-T",
    "K7710-HSDPA-C-T",
    "K7710-GPRS-IEC-T",
    "K7710-HSDPA-IEC-T",
    "Tramix 4410-5-RJ45-C-T",
    "Tramix 4410-5-M12-C-T",
    "Tramix 4410-9-RJ45-C-T",
    "Tramix 4410-9-M12-C-T",
    "Tramix 4410-5-RJ45-IEC-T",
    "Tramix 4410-5-M12-IEC-T",
    "Tramix 4410-9-RJ45-IEC-T",
    "Tramix 4410-9-M12-IEC-T",
};

const char* const NAME_MODDESC[kModelNameCount] = {
    "PGM(4AI + 8DIO + 2RELAY)",
    "4AI + 8DIO + 2RELAY",
    "4AI + 8DIO + 2RELAY",
    "4AI + 8DIO + 2RELAY",
    "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "",
    "4AI + 8DIO + 2RELAY",
    "4AI + 8DIO + 2RELAY",
    "4AI + 8DIO + 2RELAY",
    "4AI + 8DIO + 2RELAY",
    "", "", "", "", "", "", "", "",
};

const char* const NAME_CHTYPE[kChannelTypeCount] = {"DI", "DO", "RELAY", "AI",
                                                     "AO", "RTD", "TC", "COUNTER"};

// Accepts exactly the two runs of model indexes with non-empty names, 0 to 11 and 20 to 31.
bool IsValidModelIndex(int nModuleID) {
  return (nModuleID >= 0 && nModuleID <= 11) || (nModuleID >= 20 && nModuleID <= 31);
}

std::string ModelNameOf(int32_t index) {
  // An index out of range gives an empty string instead of reading past the table.
  if (index < 0 || index >= static_cast<int32_t>(kModelNameCount)) return {};
  return NAME_MOD[index];
}

std::vector<std::string> ChannelTypeNames(uint32_t mask) {
  std::vector<std::string> names;
  // Bit n selects NAME_CHTYPE[n], in bit order, so a mask of 0x09 gives "DI" then "AI". Bits
  // beyond the table are ignored.
  for (std::size_t bit = 0; bit < kChannelTypeCount; ++bit) {
    if (mask & (1u << bit)) names.emplace_back(NAME_CHTYPE[bit]);
  }
  return names;
}

}  // namespace orv
