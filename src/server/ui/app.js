// The console's client: signs in, then reads and changes the daemon's state
// through the admin API.
"use strict";
