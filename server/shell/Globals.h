#pragma once

namespace ferrow {

class TformMain;
class TdmActionServer;
class TformSettings;
class TformAbout;
class TdmImage;
class TdmTCPServer;
class TformBase;
class TDataModuleBase;

// The server's eight forms and data modules, in creation order. Each pointer is set before the
// object's creation handler runs, so that handler can reach the object and every one before it.
extern TformMain* formMain;
extern TdmActionServer* dmActionServer;
extern TformSettings* formSettings;
extern TformAbout* formAbout;
extern TdmImage* dmImage;
extern TdmTCPServer* dmTCPServer;
extern TformBase* formBase;
extern TDataModuleBase* DataModuleBase;

} // namespace ferrow
