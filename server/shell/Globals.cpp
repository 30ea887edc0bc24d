/*
 * Defines the global pointers to the server's forms and data modules; each starts null until set.
 */
#include "Globals.h"

namespace ferrow {

TformMain* formMain = nullptr;
TdmActionServer* dmActionServer = nullptr;
TformSettings* formSettings = nullptr;
TformAbout* formAbout = nullptr;
TdmImage* dmImage = nullptr;
TdmTCPServer* dmTCPServer = nullptr;
TformBase* formBase = nullptr;
TDataModuleBase* DataModuleBase = nullptr;

} // namespace ferrow
