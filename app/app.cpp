namespace kolv::app {}
