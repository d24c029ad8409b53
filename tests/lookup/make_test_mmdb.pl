#!/usr/bin/perl
# Builds the small GeoLite2-City-shaped databases the reader tests open.
#   make_test_mmdb.pl OUT.mmdb
# Networks (IPv4 in an IPv6 tree, as in GeoLite2):
#   10.1.0.0/16   a full record (Paris)
#   10.2.0.0/16   a country without a city, region or postal code
#   10.3.0.0/16   a city name of 300 characters
#   10.4.0.0/16   a city name holding the field separator "|"
#   10.5.0.0/16   "a" and 200 three-byte characters (601 bytes)
#   fd99:1::/32   an IPv6 network (Zürich)
#   10.99.1.0/24, 10.99.2.0/24, 10.99.3.0/24   the test network's client, middle and target
#                 links in San Francisco, Tokyo and Sydney (a route across the Pacific)
use strict;
use warnings;
use utf8;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUT.mmdb\n";

my %types = (
    city => 'map', country => 'map', location => 'map', postal => 'map',
    subdivisions => ['array', 'map'], names => 'map', en => 'utf8_string',
    iso_code => 'utf8_string', code => 'utf8_string', geoname_id => 'uint32',
    latitude => 'double', longitude => 'double', accuracy_radius => 'uint16',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6,
    record_size => 28,
    database_type => 'GeoLite2-City',
    languages => ['en'],
    description => { en => 'Pathlark test database' },
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{ $_[0] } // die "no type for $_[0]" },
);

sub record {
    my (%a) = @_;
    my %r = (
        country => { iso_code => $a{cc}, names => { en => $a{country} } },
        location => { latitude => $a{lat}, longitude => $a{lng}, accuracy_radius => $a{acc} },
    );
    $r{city} = { names => { en => $a{city} }, geoname_id => 1 } if defined $a{city};
    $r{subdivisions} = [ { names => { en => $a{region} } } ] if defined $a{region};
    $r{postal} = { code => $a{postal} } if defined $a{postal};
    return \%r;
}

$tree->insert_network('10.1.0.0/16', record(cc => 'FR', country => 'France', region => 'Île-de-France',
    city => 'Paris', postal => '75001', lat => 48.8566, lng => 2.3522, acc => 20));
$tree->insert_network('10.2.0.0/16', record(cc => 'DE', country => 'Germany',
    lat => 51.2993, lng => 9.491, acc => 1000));
$tree->insert_network('10.3.0.0/16', record(cc => 'NZ', country => 'New Zealand', region => 'Wellington',
    city => 'T' x 300, postal => '6011', lat => -41.2866, lng => 174.7756, acc => 5));
$tree->insert_network('10.4.0.0/16', record(cc => 'US', country => 'United States', region => 'Texas',
    city => 'Austin|Round Rock', postal => '78701', lat => 30.2672, lng => -97.7431, acc => 10));
$tree->insert_network('10.5.0.0/16', record(cc => 'JP', country => 'Japan', region => 'Tokyo',
    city => 'a' . ('東京' x 100), postal => '100-0001', lat => 35.6895, lng => 139.6917, acc => 50));
$tree->insert_network('fd99:1::/32', record(cc => 'CH', country => 'Switzerland', region => 'Zurich',
    city => 'Zürich', postal => '8001', lat => 47.3769, lng => 8.5417, acc => 20));

$tree->insert_network('10.99.1.0/24', record(cc => 'US', country => 'United States',
    region => 'California', city => 'San Francisco', postal => '94103', lat => 37.7749,
    lng => -122.4194, acc => 20));
$tree->insert_network('10.99.2.0/24', record(cc => 'JP', country => 'Japan', region => 'Tokyo',
    city => 'Tokyo', postal => '100-0001', lat => 35.6895, lng => 139.6917, acc => 50));
$tree->insert_network('10.99.3.0/24', record(cc => 'AU', country => 'Australia',
    region => 'New South Wales', city => 'Sydney', postal => '2000', lat => -33.8688,
    lng => 151.2093, acc => 10));

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out: $!\n";
