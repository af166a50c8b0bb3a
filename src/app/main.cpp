// The service's entry point: the program with the object graph.
#include "src/app/app.h"

int main(int argc, char** argv) { return sms::app::Main(argc, argv, sms::app::CompleteStartup); }
