// The program the lifecycle tests run: the service's own start-up and
// shutdown with a start-up that opens nothing, so no peer is needed.
#include "src/app/app.h"

int main(int argc, char** argv) { return sms::app::Main(argc, argv, sms::app::OpenNothing); }
