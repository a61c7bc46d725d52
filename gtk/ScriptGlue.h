// The glue between a window's page scripts and a native dispatch object.
// Page values arrive on the window's message channel as JavaScriptCore
// values of the UI process; they become variants, a page object becomes a
// dispatch object whose properties are read by name (IDisp2WebView), and
// results go back as page values. Main thread only, where the web view is.
#pragma once

#include <jsc/jsc.h>

#include <vector>

#include "desktop/IDispatchEx.h"
#include "gtk/PageScriptObject.h"

// A page value as a variant: undefined and null empty, a string a copy (8),
// a boolean 11 (0 or 1), any other number its integer part (3, limited to
// the 32-bit range), any object (arrays too) a new IDisp2WebView over it (9).
void ScriptValueToVariant(JSCValue* value, OleVariant* out);
// A variant as a page value: empty and null undefined, numbers, strings,
// booleans, a page object wrapped earlier as itself, an array of variants as
// an array. Anything else (a native object the page cannot hold) is
// undefined.
JSCValue* VariantToScriptValue(JSCContext* context, const OleVariant& value);

// A page object as a dispatch object: ids are handed out by name (1, 2, ...
// in the order first asked) and reading an id reads that property. Its
// first reference belongs to the caller.
IDispatchEx* MakeIDisp2WebView(JSCValue* object);

// The members of a dispatch object the page sees, in its table order, with
// the current value of each readable property.
std::vector<PageMember> PageMembersOf(IDispatchEx* object);

// One message of the page: {member, flags, args}. The member is looked up
// by name on the dispatch object and invoked with flags 1 (call), 2 (read)
// or 4 (write) and the arguments; the reply is the result (a write answers
// whether it was taken), undefined for a failed or malformed call.
JSCValue* CallFromPage(IDispatchEx* object, JSCValue* message);
