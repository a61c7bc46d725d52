// Answering a request no route serves (see InvalidConnection.h).
#include "http/InvalidConnection.h"

void InvalidConnection::handle_request() { send_invalid_request(); }
