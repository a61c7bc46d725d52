// The web interface's actions ("/gui/?action=..."): the few that need the
// HTTP connection itself (the folder picker's directory browsing, the log,
// waiting for events) are served here; every other name goes to the
// dispatcher of the HTML interface. Sync thread, inside the message that
// serves the request, with the core and network locks held.
#pragma once

class HttpSessionConnection;

// Answers the request: the JSON reply with the action's status, the log
// download, or nothing yet for an "events" request that was parked.
void ProcessHttpAction(HttpSessionConnection& connection);
