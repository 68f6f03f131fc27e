// One file reception, from the name prompt to the file on disk.
#pragma once

#include "transfer/receive_status.h"

void receive_file();
