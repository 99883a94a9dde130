// The platform layer's pieces arrive with the Parts that call on them.
namespace kolv::platform {}
