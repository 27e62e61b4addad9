int runtime_value();
int extra_value() { return runtime_value(); }
