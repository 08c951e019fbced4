#include "tools/feed/ProgramModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>

namespace feed {
namespace {

// The program's own classes, by layer: 0 runs the game, 4 are small helpers everything uses.
struct AppClass {
  const char* package;
  const char* name;
  int layer;
};
const std::array<AppClass, 62> APP_CLASSES = {{
    {"com.demo", "Main", 0},
    {"com.demo", "Game", 0},
    {"com.demo", "Scheduler", 0},
    {"com.demo.world", "World", 0},
    {"com.demo.render", "Renderer", 0},
    {"com.demo.ui", "Hud", 0},
    {"com.demo.net", "Client", 0},
    {"com.demo.audio", "Mixer", 0},
    {"com.demo.world", "Level", 1},
    {"com.demo.world", "Spawner", 1},
    {"com.demo.world", "Camera", 1},
    {"com.demo.world", "EntityManager", 1},
    {"com.demo.render", "Scene", 1},
    {"com.demo.render", "Layer", 1},
    {"com.demo.ui", "Menu", 1},
    {"com.demo.ui", "Screen", 1},
    {"com.demo.ui", "Panel", 1},
    {"com.demo.physics", "Physics", 1},
    {"com.demo.ai", "Director", 1},
    {"com.demo.net", "Session", 1},
    {"com.demo.world", "Entity", 2},
    {"com.demo.world", "Player", 2},
    {"com.demo.world", "Enemy", 2},
    {"com.demo.world", "Projectile", 2},
    {"com.demo.world", "Pickup", 2},
    {"com.demo.ai", "Brain", 2},
    {"com.demo.ai", "StateMachine", 2},
    {"com.demo.physics", "Body", 2},
    {"com.demo.physics", "Solver", 2},
    {"com.demo.render", "SpriteBatch", 2},
    {"com.demo.render", "ParticleSystem", 2},
    {"com.demo.render", "Animation", 2},
    {"com.demo.ui", "Button", 2},
    {"com.demo.ui", "Label", 2},
    {"com.demo.ui", "Layout", 2},
    {"com.demo.ui", "ListView", 2},
    {"com.demo.net", "Protocol", 2},
    {"com.demo.world", "Tilemap", 3},
    {"com.demo.world", "Inventory", 3},
    {"com.demo.ai", "PathFinder", 3},
    {"com.demo.ai", "Steering", 3},
    {"com.demo.physics", "Collider", 3},
    {"com.demo.physics", "Quadtree", 3},
    {"com.demo.physics", "Contact", 3},
    {"com.demo.render", "TextureAtlas", 3},
    {"com.demo.render", "Emitter", 3},
    {"com.demo.render", "Tween", 3},
    {"com.demo.ui", "TextStyle", 3},
    {"com.demo.ui", "Tooltip", 3},
    {"com.demo.net", "Packet", 3},
    {"com.demo.net", "Codec", 3},
    {"com.demo.audio", "SoundBank", 3},
    {"com.demo.util", "Pool", 4},
    {"com.demo.util", "Signal", 4},
    {"com.demo.util", "MathUtil", 4},
    {"com.demo.util", "Vec2", 4},
    {"com.demo.util", "Cache", 4},
    {"com.demo.util", "Easing", 4},
    {"com.demo.util", "Log", 4},
    {"com.demo.util", "StringUtil", 4},
    {"com.demo.util", "Grid", 4},
    {"com.demo.util", "Heap", 4},
}};
constexpr int LAYERS = 5;

const std::array<const char*, 60> VERBS = {
    "update()",   "step()",         "tick()",         "render()",     "draw()",       "layout()",      "measure()",
    "resolve()",  "collide()",      "integrate()",    "apply()",      "find()",       "query()",       "insert()",
    "remove()",   "spawn()",        "emit()",         "sort()",       "build()",      "parse()",       "encode()",
    "decode()",   "load()",         "play()",         "init()",       "reset()",      "invalidate()",  "validate()",
    "dispatch()", "notify()",       "add()",          "clear()",      "compute()",    "evaluate()",    "advance()",
    "flush()",    "prepare()",      "commit()",       "transform()",  "clamp()",      "lerp()",        "lookup()",
    "push()",     "pop()",          "acquire()",      "release()",    "cull()",       "blend()",       "pick()",
    "test()",     "get position()", "set position()", "get bounds()", "get active()", "set visible()", "get count()",
    "get x()",    "set x()",        "toString()",     "dispose()"};
// Listeners that the framework's event dispatch calls back.
const std::array<const char*, 10> HANDLERS = {"onHit()",  "onComplete()", "onChange()", "onAdded()",  "onRemoved()",
                                              "onTick()", "onClick()",    "onData()",   "onResize()", "onProgress()"};

// The player's own classes, below all of the program's.
const std::array<const char*, 55> FRAMEWORK = {
    "flash.events::EventDispatcher/dispatchEvent()",     // first: it calls the program's listeners back
    "flash.display::DisplayObjectContainer/addChild()",  // these two dispatch events of their own
    "flash.display::DisplayObjectContainer/removeChild()",
    "flash.events::EventDispatcher/addEventListener()",
    "flash.events::EventDispatcher/removeEventListener()",
    "flash.events::EventDispatcher/hasEventListener()",
    "flash.events::Event/clone()",
    "flash.display::DisplayObjectContainer/getChildAt()",
    "flash.display::DisplayObjectContainer/setChildIndex()",
    "flash.display::DisplayObjectContainer/get numChildren()",
    "flash.display::DisplayObject/get x()",
    "flash.display::DisplayObject/set x()",
    "flash.display::DisplayObject/set y()",
    "flash.display::DisplayObject/get width()",
    "flash.display::DisplayObject/set visible()",
    "flash.display::DisplayObject/localToGlobal()",
    "flash.display::DisplayObject/hitTestPoint()",
    "flash.display::DisplayObject/getBounds()",
    "flash.display::Graphics/clear()",
    "flash.display::Graphics/beginFill()",
    "flash.display::Graphics/drawRect()",
    "flash.display::Graphics/drawCircle()",
    "flash.display::Graphics/lineTo()",
    "flash.display::Graphics/endFill()",
    "flash.display::Graphics/beginBitmapFill()",
    "flash.display::BitmapData/copyPixels()",
    "flash.display::BitmapData/draw()",
    "flash.display::BitmapData/fillRect()",
    "flash.display::BitmapData/setPixel32()",
    "flash.display::BitmapData/lock()",
    "flash.display::BitmapData/unlock()",
    "flash.display::Sprite/startDrag()",
    "flash.geom::Matrix/translate()",
    "flash.geom::Matrix/concat()",
    "flash.geom::Matrix/transformPoint()",
    "flash.geom::Point/normalize()",
    "flash.geom::Point/clone()",
    "flash.geom::Rectangle/intersects()",
    "flash.geom::Rectangle/containsPoint()",
    "flash.text::TextField/set text()",
    "flash.text::TextField/appendText()",
    "flash.text::TextField/get textWidth()",
    "flash.text::TextField/setTextFormat()",
    "flash.utils::ByteArray/readInt()",
    "flash.utils::ByteArray/readUTFBytes()",
    "flash.utils::ByteArray/writeBytes()",
    "flash.utils::ByteArray/uncompress()",
    "flash.utils::Timer/start()",
    "flash.utils::Timer/reset()",
    "flash.net::Socket/readBytes()",
    "flash.net::Socket/flush()",
    "flash.net::URLLoader/load()",
    "flash.media::Sound/play()",
    "flash.media::SoundChannel/stop()",
    "flash.media::SoundTransform/set volume()",
};

// The handlers the player calls each frame, on a timer and on input, and how often a sample
// lands in each.
struct EntryPoint {
  const char* name;
  std::uint32_t weight;
};
const std::array<EntryPoint, 5> ENTRIES = {{
    {"com.demo::Main/onEnterFrame()", 70},
    {"com.demo::Main/onTimer()", 14},
    {"com.demo.ui::Hud/onMouseMove()", 8},
    {"com.demo.ui::Hud/onMouseDown()", 4},
    {"com.demo.net::Client/onSocketData()", 4},
}};

// Calls a method makes: mostly one or two.
const std::array<double, 5> FAN_OUT = {0.40, 0.30, 0.17, 0.09, 0.04};

// The n-th call of a method (0 = its hot call) is taken this much relative to the others.
std::uint32_t call_weight(std::size_t n, double skew) {
  return std::max<std::uint32_t>(1, std::uint32_t(std::lround(65536.0 / std::pow(double(n + 1), skew))));
}

}  // namespace

struct ProgramModel::Draft {
  std::string name;
  int rank = 0;        // calls go to higher ranks, but for recursion and event dispatch
  int package = -1;    // APP_CLASSES index of the first class of its package, -1 for the player's
  int layer = LAYERS;  // of its class; the player's own classes lie below all of them
  bool leaf = false;
  bool handler = false;
  bool recursive = false;
  double stay = 1.0;                   // chance that a sample which reaches it stops there
  std::vector<std::uint32_t> callees;  // hot first
};

ProgramModel::ProgramModel(std::uint64_t seed, int depth_min, int depth_max)
    : _depth_min(std::clamp(depth_min, 1, MAX_DEPTH)), _depth_max(std::clamp(depth_max, _depth_min, MAX_DEPTH)) {
  SplitMix random(seed ^ 0x70726F6772616Dull);
  // Calls go one or two ranks down, so a chain of hot calls runs about two thirds of the deepest
  // stack before it reaches the helpers and the player's classes at the bottom.
  const int bottom = std::max(2, _depth_max);
  auto rank_in_layer = [&](int layer, double at) {
    return 1 + int((double(layer) + at) * double(bottom - 1) / LAYERS);
  };
  auto package_of = [](std::string_view package) {
    int i = 0;
    while (i < int(APP_CLASSES.size()) && package != APP_CLASSES[std::size_t(i)].package) ++i;
    return i;
  };

  // The methods: the handlers, the program's classes, the player's.
  std::vector<Draft> drafts;
  std::set<std::string> taken;
  auto add = [&](std::string name, int rank, int package, int layer) -> Draft* {
    if (!taken.insert(name).second) return nullptr;
    Draft& d = drafts.emplace_back();
    d.name = std::move(name);
    d.rank = rank;
    d.package = package;
    d.layer = layer;
    return &d;
  };
  for (const auto& e : ENTRIES) {
    const std::string_view name = e.name;
    add(e.name, 0, package_of(name.substr(0, name.find("::"))), -1)->stay = 0.01;
  }
  const std::uint32_t entries_end = std::uint32_t(drafts.size());
  std::vector<const char*> verbs(VERBS.begin(), VERBS.end());
  for (const AppClass& cls : APP_CLASSES) {
    const std::string prefix = std::string(cls.package) + "::" + cls.name + "/";
    const int package = package_of(cls.package);
    // A partial shuffle picks the class's own verbs.
    const int count = int(random.between(13, 17));
    for (int i = 0; i < count; ++i) {
      std::swap(verbs[std::size_t(i)], verbs[std::size_t(random.between(i, std::int64_t(verbs.size()) - 1))]);
      const std::string_view verb = verbs[std::size_t(i)];
      Draft* d = add(prefix + std::string(verb), rank_in_layer(cls.layer, random.fraction()), package, cls.layer);
      if (!d) continue;
      const bool accessor = verb.starts_with("get ") || verb.starts_with("set ") || verb == "toString()";
      d->leaf = random.chance(accessor ? 0.8 : cls.layer == LAYERS - 1 ? 0.45 : 0.05);
      d->recursive = !d->leaf && cls.layer > 0 && cls.layer < LAYERS - 1 && random.chance(0.025);
      // Most methods hand their work on; a few are busy loops of their own.
      const double roll = random.fraction();
      d->stay = roll < 0.6 ? 0.01 : roll < 0.9 ? 0.04 : 0.2;
    }
    for (int i = 0, n = int(random.between(0, 2)); i < n; ++i) {
      const char* verb = HANDLERS[std::size_t(random.between(0, HANDLERS.size() - 1))];
      if (Draft* d = add(prefix + verb, rank_in_layer(cls.layer, 0.3 * random.fraction()), package, cls.layer)) {
        d->handler = true;
        d->stay = 0.05;
      }
    }
  }
  const std::uint32_t app_end = std::uint32_t(drafts.size());
  for (const char* f : FRAMEWORK) add(f, bottom, -1, LAYERS)->leaf = true;
  const std::uint32_t dispatch = app_end;

  // The program's calls: one or two ranks down, often within the same package, now and then
  // into the player's classes.
  std::vector<std::vector<std::uint32_t>> by_rank(std::size_t(bottom) + 1);
  for (std::uint32_t i = entries_end; i < app_end; ++i) by_rank[std::size_t(drafts[i].rank)].push_back(i);
  std::vector<std::uint32_t> window, same_package;
  for (std::uint32_t i = 0; i < app_end; ++i) {
    Draft& d = drafts[i];
    if (d.leaf) continue;
    const bool entry = i < entries_end;
    window.clear();
    same_package.clear();
    for (int r = d.rank + 1; r <= std::min(d.rank + 2, bottom - 1); ++r)
      for (std::uint32_t c : by_rank[std::size_t(r)]) {
        window.push_back(c);
        if (drafts[c].package == d.package) same_package.push_back(c);
      }
    int fan_out = 1;
    for (double roll = random.fraction(); fan_out < int(FAN_OUT.size()) && roll >= FAN_OUT[std::size_t(fan_out - 1)];)
      roll -= FAN_OUT[std::size_t(fan_out++ - 1)];
    if (entry) fan_out += 3;
    for (int k = 0; k < fan_out && !window.empty(); ++k) {
      const auto& pool = !same_package.empty() && random.chance(0.55) ? same_package : window;
      std::uint32_t c = pool[std::size_t(random.between(0, std::int64_t(pool.size()) - 1))];
      if (std::find(d.callees.begin(), d.callees.end(), c) == d.callees.end()) d.callees.push_back(c);
    }
    if (!entry && (d.callees.empty() || random.chance(0.3))) {
      // The player's classes: event dispatch a fifth of the time, else any of them.
      std::uint32_t f =
          random.chance(0.2) ? dispatch : app_end + std::uint32_t(random.between(0, FRAMEWORK.size() - 1));
      if (std::find(d.callees.begin(), d.callees.end(), f) == d.callees.end()) d.callees.push_back(f);
    }
  }
  // Event dispatch calls the program's listeners back; adding and removing children dispatch
  // events of their own.
  for (std::uint32_t i = entries_end; i < app_end; ++i)
    if (drafts[i].handler && drafts[dispatch].callees.size() < 8 && random.chance(0.5))
      drafts[dispatch].callees.push_back(i);
  for (std::uint32_t f : {dispatch, dispatch + 1, dispatch + 2}) {
    drafts[f].leaf = false;
    drafts[f].stay = 0.1;
    if (f != dispatch) drafts[f].callees.push_back(dispatch);
  }

  // The hot call is mostly the one with the longest chain below it: a program's time runs down
  // long chains. Chains count calls down the ranks only; calls back up are recursion.
  std::vector<int> chain(drafts.size(), 0);
  std::vector<std::uint32_t> by_depth(drafts.size());
  for (std::uint32_t i = 0; i < by_depth.size(); ++i) by_depth[i] = i;
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return drafts[a].rank > drafts[b].rank; });
  auto chain_through = [&](std::uint32_t from, std::uint32_t to) {
    return drafts[to].rank > drafts[from].rank ? chain[to] + 1 : 0;
  };
  for (std::uint32_t i : by_depth)
    for (std::uint32_t c : drafts[i].callees) chain[i] = std::max(chain[i], chain_through(i, c));
  for (std::uint32_t i = 0; i < std::uint32_t(drafts.size()); ++i) {
    auto& callees = drafts[i].callees;
    if (callees.size() < 2 || !random.chance(0.9)) continue;
    auto longest = std::max_element(callees.begin(), callees.end(), [&](std::uint32_t a, std::uint32_t b) {
      return chain_through(i, a) < chain_through(i, b);
    });
    std::iter_swap(callees.begin(), longest);
  }
  // Rarely, a method calls itself (a tree walk), never as its hot call.
  for (std::uint32_t i = entries_end; i < app_end; ++i) {
    auto& callees = drafts[i].callees;
    if (drafts[i].recursive && !callees.empty())
      callees.insert(callees.begin() + std::ptrdiff_t(random.between(1, std::int64_t(callees.size()))), i);
  }

  flatten(drafts, entries_end);
  // Every handler must reach the shallowest stack a sample may have. One that cannot gets a
  // rare call into the deepest method, which recurses if nothing else reaches that far.
  std::uint32_t deep = entries_end;
  for (std::uint32_t i = entries_end + 1; i < app_end; ++i)
    if (_methods[i].height > _methods[deep].height) deep = i;
  bool changed = false;
  if (_methods[deep].height < _depth_min) {
    drafts[deep].callees.push_back(deep);
    changed = true;
  }
  for (std::uint32_t e = 0; e < entries_end; ++e) {
    if (_methods[e].height + 1 >= _depth_min) continue;
    drafts[e].callees.push_back(deep);
    changed = true;
  }
  if (changed) flatten(drafts, entries_end);
}

void ProgramModel::flatten(const std::vector<Draft>& drafts, std::uint32_t entries) {
  _methods.assign(drafts.size() + 1, Method());
  _callees.clear();
  _weights.clear();
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    Method& m = _methods[i];
    m.name = drafts[i].name;
    m.first_callee = std::uint32_t(_callees.size());
    m.callee_count = std::uint32_t(drafts[i].callees.size());
    m.stay = m.callee_count == 0 ? STAY_ALWAYS : std::uint64_t(drafts[i].stay * double(STAY_ALWAYS));
    // The handlers spread their time wider than the methods below them.
    const double skew = i < entries ? 1.5 : drafts[i].layer == 0 ? 3.0 : 6.5;
    for (std::size_t k = 0; k < drafts[i].callees.size(); ++k) {
      _callees.push_back(drafts[i].callees[k]);
      _weights.push_back(call_weight(k, skew));
    }
  }
  Method& root = _methods.back();
  root.first_callee = std::uint32_t(_callees.size());
  root.callee_count = entries;
  for (std::uint32_t e = 0; e < entries; ++e) {
    _callees.push_back(e);
    _weights.push_back(ENTRIES[e].weight);
  }
  compute_heights();
}

void ProgramModel::compute_heights() {
  // Longest chains by relaxation; a cycle climbs to the cap, which bounds the rounds.
  for (auto& m : _methods) m.height = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& m : _methods) {
      int h = 0;
      for (std::uint32_t k = 0; k < m.callee_count; ++k)
        h = std::max(h, std::min(MAX_DEPTH, _methods[_callees[m.first_callee + k]].height + 1));
      if (h != m.height) {
        m.height = h;
        changed = true;
      }
    }
  }
}

void ProgramModel::walk(SplitMix& random, std::vector<std::uint32_t>& path) const {
  path.clear();
  const Method* at = &_methods.back();
  for (int depth = 0; depth < _depth_max;) {
    // Until the stack is deep enough, only calls that can still go that deep.
    const int below = _depth_min - depth - 1;
    const std::uint32_t* callees = _callees.data() + at->first_callee;
    const std::uint32_t* weights = _weights.data() + at->first_callee;
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < at->callee_count; ++k)
      if (_methods[callees[k]].height >= below) total += weights[k];
    // One draw for both: the low half picks the call, the high half whether to stop there.
    const std::uint64_t draw = random.next();
    std::uint64_t pick = (draw & 0xFFFFFFFFu) % total;
    std::uint32_t chosen = callees[0];
    for (std::uint32_t k = 0; k < at->callee_count; ++k) {
      if (_methods[callees[k]].height < below) continue;
      chosen = callees[k];
      if (pick < weights[k]) break;
      pick -= weights[k];
    }
    path.push_back(chosen);
    at = &_methods[chosen];
    if (++depth >= _depth_min && (draw >> 32) < at->stay) break;
  }
}

}  // namespace feed
