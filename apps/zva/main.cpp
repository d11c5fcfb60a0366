/* zv_agent: the agent host. The framework creates the application object through the
 * factory registered here and runs it; the work is in zva_app. */
#include <wx/app.h>

#include "zva_app.h"

wxIMPLEMENT_APP_NO_MAIN(CAgentApp);

int main(int argc, char **argv) { return wxEntry(argc, argv); }
