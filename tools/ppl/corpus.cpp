#include "ppl/corpus.h"

#include <string>

namespace parvelin::ppl {
namespace {

// Eighteen short articles; the evaluation text is this block four times over, less the final two
// line feeds, so scoring runs through the same prose at several distances from a chunk start.
constexpr std::string_view kBlock = R"CORPUS(= The Water Cycle =

Water moves through the world in a slow and endless loop. Heat from the sun
warms the surface of lakes, rivers and oceans, and a small part of that water
rises into the air as vapor. The vapor is invisible, but it carries a great deal
of energy, and it travels far from the place where it began before it changes
form again.

As warm air climbs, it expands and cools. Cool air cannot hold as much vapor as
warm air, so tiny droplets form around specks of dust and salt. Billions of
these droplets gather into clouds. When the droplets grow heavy enough, they
fall as rain, or as snow and hail when the air near the ground is cold.

Rain that reaches the land follows many paths. Some of it runs across the
surface into streams, some soaks into the soil and feeds the roots of plants,
and some sinks deeper to fill the spaces between grains of sand and rock. This
hidden store of groundwater can stay underground for a few days or for thousands
of years.

Plants return water to the air as well. They draw moisture up through their
stems and release it from small openings in their leaves. On a hot afternoon a
single large tree can give off hundreds of liters of water in this way, and a
whole forest can shape the weather of the region around it.

The cycle has no true beginning and no end. The same water that falls on a
mountain today may have flowed through a distant river, rested in a glacier, or
drifted over an ocean long ago. Understanding this loop helps farmers plan their
fields, helps cities store clean water, and helps everyone see how closely the
land and the sky are joined.

= How Bread Rises =

Bread begins with a few plain things: flour, water, salt and a living ingredient
called yeast. Yeast is a tiny fungus that feeds on sugar. When it is mixed into
damp dough, it wakes up and starts to eat the simple sugars that are released as
the flour soaks up the water, and it grows quickly in the warm, moist mixture.

As the yeast feeds, it gives off carbon dioxide gas and a small amount of
alcohol. The gas forms bubbles inside the dough. On its own, this gas would
simply escape into the air, but the dough has a special structure that traps it,
and this trapped gas is what makes the loaf light and soft instead of flat and
heavy.

That structure comes from gluten, a network of proteins that forms when wheat
flour is mixed with water and worked by hand or by machine. Kneading stretches
and folds the proteins into long elastic strands. The strands behave a little
like the walls of a balloon, holding the gas while still allowing the dough to
stretch.

Time matters as much as skill. A slow rise in a cool room gives the yeast longer
to work and lets other flavors develop, so many bakers leave their dough
overnight. A quick rise in a warm kitchen makes bread sooner, but the taste is
often simpler. Salt slows the yeast a little and also tightens the gluten.

In the oven the heat causes one last burst of activity. The gas expands, the
water turns to steam, and the loaf swells before the yeast dies and the crust
sets. The outside browns as sugars and proteins react in the heat, which creates
the rich smell of fresh bread that fills a kitchen and draws people to the
table.

= The Life of a Star =

A star is born inside a vast, cold cloud of gas and dust. Over a long time,
gravity pulls parts of the cloud together into dense clumps. As a clump shrinks,
its center grows hotter and denser, and it begins to spin. The material around
it flattens into a disk, from which planets may later form.

When the core becomes hot enough, hydrogen atoms begin to fuse into helium. This
process releases an enormous amount of energy, and the new star starts to shine.
The outward push of that energy balances the inward pull of gravity, and the
star settles into a long, steady stage of its life that can last for billions of
years.

The mass of a star decides almost everything about its future. Small stars burn
their fuel slowly and can glow quietly for longer than the universe has existed
so far. Large stars burn hot and bright, using up their fuel in only a few
million years. Our own sun sits comfortably between these two extremes.

When a star like the sun runs low on hydrogen in its core, it swells into a red
giant. Its outer layers drift away into space and form a glowing shell of gas.
What remains is a small, hot core called a white dwarf, which slowly cools and
fades over a very long time, like an ember left after a fire.

A much heavier star ends its life in a sudden and violent explosion. For a short
time it can outshine an entire galaxy. The blast scatters heavy elements such as
iron, gold and calcium across space. Those elements later become part of new
stars, new planets, and even the bodies of living things, including our own.

= Bees and Their Hives =

A honeybee colony behaves almost like a single living creature. It may hold tens
of thousands of bees, yet each one has a clear role. There is usually one queen,
who lays the eggs. There are a few hundred male bees in the warm months, and
there are many female workers who do nearly everything else.

The life of a worker changes as she grows older. In her first days she cleans
the cells of the comb. Later she feeds the young, builds new wax, and guards the
entrance. Only in the last weeks of her life does she fly out to gather nectar
and pollen from flowers, often traveling several kilometers from home.

Bees share news about food in a remarkable way. A forager who finds a rich patch
of flowers returns to the hive and performs a dance on the comb. The angle of
her dance shows the direction of the flowers compared with the sun, and the
length of one part of the dance tells the other bees how far they must fly.

Inside the hive, nectar slowly becomes honey. Workers pass it from bee to bee,
adding enzymes that change its sugars. They store it in wax cells and fan it
with their wings until most of the water has evaporated. Then they seal each
cell with a thin cap of wax, and the honey keeps for a very long time.

Bees matter far beyond their own hives. As they move from flower to flower, they
carry pollen that allows many plants to make seeds and fruit. Apples, almonds,
berries and many other crops depend on this work. When bee colonies grow weak,
farmers and gardeners notice the difference in their harvests.

= Tides and the Moon =

Along most coasts the sea rises and falls twice a day. At high tide the water
climbs up the beach and covers rocks that were dry a few hours before. At low
tide it pulls back and reveals pools, sand bars and mud flats. People who live
by the sea plan fishing, boating and walks around these changes.

The main cause of the tides is the pull of the moon. Gravity grows weaker with
distance, so the moon pulls harder on the side of the earth that faces it than
on the far side. This difference stretches the oceans slightly, making a bulge
of water toward the moon and another bulge on the opposite side of the planet.

As the earth turns each day, a coast passes through both bulges, which is why
most places see two high tides and two low tides. Because the moon also moves
along its orbit, the pattern shifts a little later each day, by close to fifty
minutes, so the times of the tides slowly creep around the clock.

The sun plays a part as well, though a smaller one. When the sun and moon line
up, at new moon and full moon, their pulls add together and produce very high
and very low tides, called spring tides. When they pull at right angles, at the
quarter moons, the tides are gentler, and these are called neap tides.

The shape of the land changes the tides a great deal. In the open ocean the rise
may be less than a meter. In a long narrow bay the water can be funneled and
lifted much higher, sometimes by more than ten meters. Engineers study these
places, since moving water holds energy that may one day light homes.

= The Printing Press =

For most of history, every book had to be copied by hand. A single volume could
take months of patient work, so books were rare and costly. Only churches,
rulers and a few wealthy families owned more than a handful. Most people never
held a book in their lives, and few of them learned to read.

The printing press changed this. Its key idea was movable type: small metal
blocks, each carrying a single letter, that could be arranged into lines and
pages, inked, and pressed onto paper. When one page was finished, the letters
could be taken apart and used again for the next page, and for the next book.

The new method was fast. A small workshop could produce hundreds of copies of a
book in the time it once took to copy one. Prices fell sharply. Printers began
to produce not only religious texts but also grammars, calendars, medical
guides, maps, stories and news sheets that people could buy in the market.

With more books came more readers. Ideas spread quickly from city to city and
across borders. Scholars could compare the same text in many places and correct
its errors. Scientists shared their findings with distant colleagues. Arguments
that once stayed inside a single town now reached a whole continent.

Some people feared the flood of printed words, which could carry mistakes and
angry quarrels as easily as wisdom. Yet over time the press helped to build
schools, libraries and a public that expected to be informed. Many of the habits
of modern learning, from footnotes to page numbers, grew from this invention.

= Glaciers and Ice Ages =

A glacier is a river of ice that moves under its own weight. It forms in places
where more snow falls in winter than melts in summer. Year after year the snow
piles up. The lower layers are pressed by the weight above them, the air is
squeezed out, and the snow slowly turns into dense blue ice.

Once the ice becomes thick enough, it begins to flow. The movement is usually
too slow to see, often only a few centimeters or meters in a day. Deep inside,
the ice bends like very stiff putty. Near the bottom, meltwater can act as a
slippery layer, and the whole glacier may slide over the rock beneath it. Some
glaciers sometimes surge, racing forward many times faster than usual for a few
months.

As it moves, a glacier shapes the land. It plucks loose stones from the ground
and carries them along, using them like sandpaper to scrape the valley floor.
Over thousands of years, a narrow river valley can be carved into a broad valley
with steep walls and a rounded floor, shaped much like the letter U. Scratches
left on bare rock show the direction in which the ice once moved across the
land.

Where the ice melts at its lower end, it drops the rock and gravel it has
carried. These piles of loose material mark where the glacier once reached.
Large boulders may be left resting in open fields, far from the cliffs they came
from, and many lakes in cool countries fill hollows that ice once dug out.
Walkers can still follow these long ridges of stones across the countryside for
kilometers.

Glaciers also store a large share of the fresh water on earth. In many dry
regions, rivers fed by melting ice supply water for farms and towns during the
warm season. Scientists measure glaciers closely, since changes in their size
show how the climate is changing and help predict the water supply ahead.
Melting ice from the largest sheets would also raise the level of the oceans
around the world.

= The Human Heart =

The heart is a muscle about the size of a closed fist, sitting in the chest just
left of center. It beats roughly once every second for an entire lifetime,
without rest and without conscious effort. With each beat it pushes blood
through a network of vessels that reaches every part of the body.

Inside, the heart has four chambers. The two upper chambers receive blood, and
the two lower chambers pump it out. The right side sends blood to the lungs,
where it picks up oxygen and gets rid of carbon dioxide. The left side, which
has thicker walls, then pumps the fresh blood out to the rest of the body.

Valves between the chambers keep the blood moving in one direction. They open to
let blood pass and then snap shut to stop it from flowing back. The familiar
sound of a heartbeat, often described as lub dub, is really the noise of these
valves closing one pair after the other in quick order.

The beat itself starts with a small group of special cells that produce a
regular electrical signal. The signal spreads across the heart muscle and makes
it squeeze in a careful order, first the upper chambers and then the lower ones.
Nerves and hormones can speed the rhythm up during exercise or slow it at rest.
Some people who need help with this rhythm are given a small device that sends
regular pulses.

Like any muscle, the heart needs its own supply of blood, which it receives
through small arteries on its surface. Regular exercise, a varied diet and
enough sleep help keep these vessels open and the muscle strong. Doctors listen
to the heart, measure its rhythm, and check the blood pressure to judge its
health.

= Maps and Mapmaking =

A map is a picture of a place drawn to help someone understand it or find a way
through it. The oldest maps were scratched into clay or drawn on animal skins,
showing rivers, hills and nearby settlements. Even simple maps had to answer the
same questions modern ones do: what to show and what to leave out. Choosing well
turns a crowded landscape into a clear and useful guide for the traveler.

Every map must shrink the world. The scale tells the reader how much: one
centimeter on the paper might stand for one kilometer on the ground, or for a
hundred. A map of a city needs a large scale to show single streets, while a map
of a continent uses a small scale and shows only the main roads. The scale is
usually printed in a corner, often as a short bar marked in kilometers or miles.

Drawing the round earth on flat paper creates a special problem. It is
impossible to flatten a curved surface without stretching or tearing it, just as
an orange peel cannot be pressed flat without splitting. Mapmakers use different
projections, each of which keeps some qualities true while bending others. Some
projections keep the shapes of coasts true but make lands near the poles look
far too large.

Symbols let a map say a great deal in a small space. Blue lines show rivers,
green areas may show forests or parks, and thin brown lines called contours join
points of equal height. Where contours crowd together, the ground is steep;
where they spread apart, it is gentle. A legend explains each sign. Colors on a
map of a country may show height, with greens for lowlands and browns for hills.

Today many maps are made from photographs taken by aircraft and satellites, and
they are stored as data on computers. A phone can show a person's position
within a few meters and suggest a route around traffic. Yet the old skills still
matter, since a paper map and a compass keep working when batteries fail.
Learning to read a simple map remains a useful skill for anyone who enjoys
walking or travel.

= Soil and Its Layers =

Soil may look like plain dirt, but it is one of the most complex materials on
earth. It is a mixture of broken rock, decaying plant and animal matter, water,
air and countless living things. A single handful of healthy soil can contain
more tiny organisms than there are people living on the planet. Farmers have
long known that the color and smell of soil say much about its quality.

Soil forms very slowly. Rain, frost, wind and the roots of plants break rock
into smaller and smaller pieces. Dead leaves and other remains fall on top and
are broken down by insects, worms, fungi and bacteria. Over hundreds or
thousands of years, these materials mix and settle into distinct layers. Under a
cut bank one can often see these layers, each a different color and texture.

The size of the mineral grains gives soil much of its character. Sand has large
grains that let water drain away quickly. Clay has very fine grains that hold
water tightly and can become sticky or hard. Silt lies in between. Most good
garden soil, often called loam, contains a balance of all three. Gardeners test
soil by squeezing it, since sandy soil crumbles and clay soil holds its shape.

Living things keep soil healthy. Earthworms tunnel through it, letting in air
and water and mixing in plant matter. Fungi spread fine threads that link roots
together and help plants take up nutrients. Bacteria turn waste into forms that
roots can absorb. Without this busy community, soil would slowly lose its value.
Adding compost feeds this community and helps the soil hold both air and water.

Because soil takes so long to form, it can be lost far faster than it is made.
Bare fields can be washed away by heavy rain or blown away by strong wind.
Farmers protect soil by planting cover crops, leaving roots in the ground,
turning the earth less often, and planting rows of trees to break the force of
the wind. Protecting the soil is one of the quiet tasks on which every harvest
depends.

= Lighthouses and Keepers =

For centuries, sailors feared the moment when land came near. Rocks, reefs and
sand banks hidden below the surface could tear open the hull of a ship in an
instant. Lighthouses were built to warn them, standing on headlands and islands
to mark dangerous places and to guide ships safely into harbor. Many of these
wrecks still lie on the sea floor, marked on charts as a warning to others.

The earliest lights were simple fires burning on hilltops or towers. Later,
keepers used oil lamps and candles, but these gave a weak glow that could not be
seen very far. The great improvement came with special lenses made of many rings
of glass, which gathered the light and sent it out in a strong, narrow beam.
Large mirrors were also tried, placed behind the flame to throw more of its
light out to sea.

Each lighthouse has its own signal so that sailors can tell one from another at
night. One may flash every five seconds, another may show two quick flashes and
then a pause, and a third may shine steadily with a red or green color. Charts
list these patterns, letting a navigator work out the ship's position. Sound
signals were added too, so that ships could be warned by horns when fog hid the
light.

The life of a lighthouse keeper was often lonely and hard. Keepers trimmed
wicks, polished lenses, wound the machinery that turned the light, and kept
watch through storms. On remote rocks they might go weeks without seeing another
person, relying on supply boats that could not land in rough weather. Their
families sometimes lived with them, and children learned to read the weather
early.

Most lighthouses today run automatically, powered by electricity and checked
from far away. Ships also carry radio and satellite equipment that shows their
position precisely. Even so, many lights still shine every night as a backup,
and the old towers remain among the best loved buildings of the coast. Some
towers have become museums, where visitors can climb the stairs and look out to
sea.

= Volcanoes and Magma =

Deep below the surface of the earth, the rock is hot enough to melt in some
places. This molten rock, called magma, is lighter than the solid rock around
it, so it slowly rises. When it finds a path through cracks and weak spots in
the crust, it can reach the surface, where it is called lava. Near the surface
the gases dissolved in the magma start to form bubbles, like a bottle of soda.

Not all volcanoes behave in the same way. Some release runny lava that spreads
in wide, glowing rivers and builds broad, gently sloping mountains. Others hold
thick, sticky magma that traps gas. Pressure builds up until the gas escapes in
a violent blast that hurls ash and rock high into the sky. The gentle kind can
often be watched from a safe distance as the lava crawls along.

Most volcanoes lie along the edges of the great plates that make up the outer
shell of the earth. Where one plate slides beneath another, rock melts and feeds
chains of volcanoes. Where plates pull apart, magma rises to fill the gap. A few
volcanoes sit above hot spots far from any plate edge. A long chain of such
mountains circles much of the largest ocean on the planet.

An eruption can be deadly and destructive. Lava flows can bury roads and houses,
clouds of ash can collapse roofs and ground aircraft, and fast currents of hot
gas and rock can sweep down a mountainside. Scientists watch active volcanoes
closely, measuring small earthquakes, gases and the swelling of the ground.
Warning systems and careful planning have saved many lives in towns near active
mountains.

Volcanoes also give a great deal. Ash breaks down into some of the richest
farming soil in the world. Heat from underground can warm homes and produce
electricity. Over the long history of the planet, volcanic gases helped to form
the air and the oceans, and new islands have risen from the sea.

= The Telephone Network =

Before the telephone, a message sent over a long distance traveled as marks on
paper or as clicks along a telegraph wire. The telegraph was fast, but it needed
trained operators and a special code. The telephone allowed ordinary people to
speak with one another directly, hearing each other's voices across miles.
Messengers on horseback or ships at sea could take weeks to deliver news to
distant places.

The basic idea is to turn sound into electricity and back again. When a person
speaks into a telephone, the sound waves shake a thin plate. The movement
changes an electric current flowing through the device. At the other end, the
changing current moves another plate, which shakes the air and recreates the
voice. Early sets were large boxes fixed to the wall, with a handle to turn and
a cone to speak into.

Early telephone networks needed human operators. A caller would lift the
receiver and ask an operator to connect the line to another person. The operator
plugged cables into a large board covered with holes, linking the two lines by
hand. Busy exchanges in large cities employed hundreds of people for this work.
Some operators came to know the voices of regular callers and the latest news of
their towns.

Over time, machines took over the task of connecting calls. Dials and later
buttons let callers choose a number themselves. Cables were laid under the ocean
to join continents, and radio links and satellites carried calls where wires
could not easily reach. Calling another country became quick, cheap and routine.
Telephone numbers grew longer as more and more homes and offices joined the
network.

Today most telephones are small portable computers that carry voice as digital
data. They send text, pictures and video as easily as speech. Yet the purpose is
still much the same as it was at the start: to let people who are far apart hear
each other, share news and feel a little less alone in the world. People now
carry their phones everywhere, and it is rare to find a pocket or bag without
one.

= Forests of the World =

A forest is far more than a large group of trees. It is a layered community in
which each level supports a different set of living things. Tall trees form the
canopy, catching most of the sunlight. Below them grow smaller trees and shrubs,
and on the floor live ferns, mosses, fungi and many small animals. Sunlight
reaches the ground only in small patches, and plants compete for every bright
spot.

Forests take many forms around the world. Near the equator, rain forests stay
warm and wet all year and hold an astonishing variety of plants and animals. In
cooler regions, broadleaf trees drop their leaves each autumn. In the far north,
dark forests of pine, spruce and fir cover huge areas of land. Trees in each
kind of forest are suited to the rain, the soil and the length of the seasons.

Trees work like giant pumps and stores. Their roots hold soil in place and draw
water from deep underground, while their leaves take carbon dioxide from the air
and turn it into wood, bark and leaves. A mature forest holds a great amount of
carbon, locked away in its trunks, roots and soil. Forests also release moisture
into the air, helping to form clouds and bring rain downwind.

The forest floor is busy with recycling. When leaves, branches and whole trees
fall, fungi, insects and bacteria slowly break them down. Their nutrients return
to the soil and feed new growth. A fallen log may take decades to rot, providing
shelter and food for beetles, salamanders and birds the whole time. Mushrooms
that appear after rain are only the small visible parts of much larger fungi
below.

People have always depended on forests for timber, fuel, food and medicine. Yet
forests are cleared for farms, roads and towns faster than they can regrow in
many places. Careful planning, replanting and protected areas can help keep
forests healthy, so that they continue to clean the air and shelter wildlife.
Walking in a quiet forest is also good for the mind, and many people seek it out
to rest.

= Clocks and Timekeeping =

People have always watched the sky to mark the passing of time. The rising and
setting of the sun gave the day, the changing shape of the moon gave the month,
and the return of the seasons gave the year. Early farmers needed to know these
rhythms well in order to plant and harvest at the right moments. Calendars grew
out of these observations and became one of the earliest forms of science.

Sundials were among the first tools for telling the time of day. A stick or
blade casts a shadow on a marked surface, and the shadow moves as the sun
crosses the sky. Sundials worked well on clear days but were useless at night or
under clouds, so people also made water clocks, candles and sand glasses. Large
stone columns could work as giant sundials, marking the hours for a whole city.

Mechanical clocks appeared many centuries ago in towers and churches. Heavy
weights slowly dropped and turned a set of gears, and a clever device called an
escapement let the gears move forward in small, regular steps. These early
clocks often had no minute hand, since they could lose many minutes a day. The
bells in these towers told the whole town when to work, when to eat and when to
pray.

Later the pendulum made clocks far more accurate. A swinging weight on a rod
takes almost exactly the same time for each swing, no matter how wide the swing
is. Clocks built around a pendulum could keep time within a few seconds a day.
Small springs and balance wheels then allowed clocks to shrink into watches.
Sailors needed accurate clocks at sea, since they used time to work out how far
east or west they were.

Modern clocks rely on the steady vibrations of crystals or even of atoms. The
most precise clocks would lose less than a second over millions of years. Such
accuracy may seem unnecessary, yet it allows satellites to guide navigation,
lets computers agree on the order of events, and keeps networks in step. Radio
signals from such clocks set the time on many household devices without anyone
noticing.

= Rivers and Their Valleys =

A river begins high in the hills or mountains, often as many small streams fed
by rain, melting snow or springs. These streams join together as they run
downhill, growing larger with each meeting. By the time the water reaches the
lowlands, it may have become a wide, slow river that can carry ships. The point
where the water first gathers is called the source of the river.

A river constantly changes the land it crosses. In steep upper reaches, fast
water cuts down into the rock and carves narrow valleys and gorges. Farther
downstream, where the slope is gentle, the river swings from side to side in
wide loops. It wears away the outer banks of each bend and builds up sand on the
inner side. The loops sometimes get cut off when the river breaks through,
leaving curved lakes behind.

When a river floods, it spreads over the flat land beside its channel and leaves
behind a layer of fine mud. Over many years these layers build rich, level
plains that are excellent for farming. That is one reason why so many of the
earliest towns and cities grew up along the banks of great rivers. Flood banks
built to protect towns can also stop these useful deposits from reaching the
land.

Where a river meets the sea, it slows down and drops the sand and mud it has
been carrying. This material can build a fan-shaped area of new land called a
delta, crossed by many smaller channels. Deltas are often very fertile and full
of wildlife, but they are also low and easily flooded by storms. Some deltas are
slowly sinking, and planners must decide how best to protect the people there.

Rivers have served people as roads, sources of drinking water, places to fish
and means of power for mills. Dams now store their water and make electricity,
though they also change the flow of sediment and the lives of fish. Keeping
rivers clean and healthy is a task shared by everyone who lives along them. Many
cities today are working to open up rivers that were once hidden under streets.

= Birds in Flight =

Flight asks a great deal of an animal's body. Birds solve the problem with a set
of features that work together. Their bones are light, many of them hollow and
strengthened by thin inner struts. Their feathers are strong yet nearly
weightless, and their powerful chest muscles drive the wings. Even their beaks
are built with lightness in mind, replacing heavy jaws and teeth.

A bird's wing is curved and tilted slightly as it meets the air. As the wing
moves forward, air flowing over and under it is turned downward, and the wing is
pushed upward in return. This force, called lift, holds the bird in the sky.
Flapping the wings also pushes the bird forward through the air. Birds change
the shape and angle of their wings constantly to control their speed and
direction.

Different wings suit different lives. Long, narrow wings let seabirds glide for
hours over the ocean with hardly a beat. Broad wings with spread feathers at
their tips help eagles and vultures soar on rising currents of warm air. Short,
rounded wings let small forest birds dart quickly between branches. Hummingbirds
are a special case, beating their wings so quickly that they can hover in place.

Many birds travel great distances each year. Some fly thousands of kilometers
between summer breeding grounds and warmer winter homes, often returning to the
very same spot. They find their way using the position of the sun, the pattern
of the stars, the shape of the land and even the magnetic field of the earth.
Young birds often make their first journey without any adult to show them the
way.

Flying costs a lot of energy, so birds must eat often and well. Their hearts
beat quickly and their lungs work in a special one-way flow that extracts oxygen
very efficiently. Watching a flock wheel across an evening sky, it is easy to
forget how many careful adaptations make each smooth turn possible. Some small
birds must eat nearly their own weight in food each day just to stay alive.

= Salt Through the Ages =

Salt is so common on the table today that it is easy to forget how precious it
once was. The body needs a small amount of salt to keep its nerves and muscles
working, and people have sought it since ancient times. Long before
refrigerators, salt was also one of the best ways to keep food from spoiling.
Too much salt, however, can harm health, so cooks are careful with how much they
add.

Most salt comes from two sources. In hot, dry places, people let seawater flow
into shallow ponds and wait for the sun and wind to evaporate it, leaving white
crystals behind. Elsewhere, salt is dug from thick underground beds that formed
when ancient seas dried up millions of years ago. Salt workers rake the crystals
into heaps and leave them to dry in the sun before packing them.

Salt preserves food by drawing water out of it. The bacteria and molds that
cause food to rot need water to live, so a heavily salted fish or ham stays safe
to eat for months. Salt is also used in pickling vegetables, curing cheese and
making many foods that are still enjoyed around the world today. Smoking and
drying were often combined with salting to keep food even longer.

Because it was so useful, salt shaped trade and history. Caravans crossed
deserts carrying blocks of salt, and roads were built to move it from mines and
coasts to inland towns. Rulers taxed salt heavily, and in some periods people
were even paid in salt, a practice remembered in a few common words. Some towns
grew rich from nearby salt springs and took their names from the trade.

Salt has many uses beyond the kitchen. It is spread on icy roads in winter,
since salty water freezes at a lower temperature than pure water. It is a
starting point for making many chemicals, from soap to plastics. Still, most
people know it best as the small pinch that brings out the flavor of a meal.
Water softeners use it as well, helping to keep pipes and kettles free of hard
mineral deposits.


)CORPUS";

constexpr size_t kCopies = 4;

}  // namespace

std::string_view builtin_corpus() {
  static const std::string corpus = [] {
    std::string text;
    text.reserve(kCopies * kBlock.size());
    for (size_t i = 0; i < kCopies; ++i) text += kBlock;
    text.resize(text.size() - 2);
    return text;
  }();
  return corpus;
}

}  // namespace parvelin::ppl
