// A library of ours whose static initialiser allocates a block as the program loads, before the program's own
// constructors, and keeps it in orva_test_load_time_block until a test drops it (leak_reports_test.cpp).
namespace {

struct LoadTimeBlock {
  char bytes[48];
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) LoadTimeBlock* volatile orva_test_load_time_block = new LoadTimeBlock{};
}
