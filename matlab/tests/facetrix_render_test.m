% Tests of the MEX function facetrix_render, run by CTest through octave-cli
% (which has the system's libGL.so.1 loaded from its start). Every ID map is
% compared with the MAT-file facetrix-render writes for the same mesh file
% and camera file. Environment: FACETRIX_MEX_DIR (the MEX file and its
% renderer), FACETRIX_RENDER (facetrix-render), FACETRIX_EXAMPLES, WORK (a
% scratch folder). Any failure ends Octave with an error, so a non-zero exit.

1;

function check(condition, what)
  if ~condition
    error('facetrix_render_test: %s', what);
  end
end

function write_ply(path, V, faces, E)
  % The facetrix dialect; faces is a cell array of 1-based index vectors.
  out = fopen(path, 'w');
  fprintf(out, 'ply\nformat ascii 1.0\ncomment format for Facetrix\n');
  fprintf(out, 'element vertex %d\nproperty float x\nproperty float y\nproperty float z\n', rows(V));
  fprintf(out, 'element face %d\nproperty list uchar int vertex_index\n', numel(faces));
  fprintf(out, 'element edge %d\nproperty int vertex1\nproperty int vertex2\nend_header\n', rows(E));
  fprintf(out, '%.9g %.9g %.9g\n', double(V)');
  for i = 1:numel(faces)
    fprintf(out, '%d', numel(faces{i}));
    fprintf(out, ' %d', faces{i} - 1);
    fprintf(out, '\n');
  end
  fprintf(out, '%d %d\n', E' - 1);
  fclose(out);
end

function write_camera(path, P, sz)
  out = fopen(path, 'w');
  fprintf(out, '%d %d\n', sz);
  fprintf(out, '%.17g %.17g %.17g %.17g\n', P');
  fclose(out);
end

function [ids, depth] = render_tool(work, ply, camera, options)
  % facetrix-render's result (and, with --depth among the options, depth)
  % for one camera, read back from its MAT-file.
  out = fullfile(work, 'out');
  [~, ~] = mkdir(out);
  command = sprintf('"%s" --format mat --quiet --out-dir "%s" %s "%s" "%s"', getenv('FACETRIX_RENDER'), out, ...
                    options, ply, camera);
  [status, text] = system(command);
  check(status == 0, ['facetrix-render failed: ' text]);
  [~, name] = fileparts(camera);
  loaded = load(fullfile(out, [name '.mat']));
  ids = loaded.result;
  if ~isempty(strfind(options, '--depth'))
    depth = loaded.depth;
  end
end

function [V, faces, E] = soup(seed, count, sides)
  % Random polygons in front of the camera, as single coordinates.
  rand('seed', seed);
  V = zeros(0, 3);
  faces = cell(1, count);
  for i = 1:count
    k = sides(1 + mod(i - 1, numel(sides)));
    centre = [4 * rand - 2, 4 * rand - 2, 4 + 5 * rand];
    angles = sort(2 * pi * rand(1, k));
    radius = 0.2 + rand;
    ring = [centre(1) + radius * cos(angles'), centre(2) + radius * sin(angles'), centre(3) + rand(k, 1) - 0.5];
    faces{i} = rows(V) + (1:k);
    V = [V; ring];
  end
  V = single(V);
  E = 1 + floor(rand(floor(count / 3), 2) * rows(V));
end

addpath(getenv('FACETRIX_MEX_DIR'));
work = getenv('WORK');
check(~isempty(work), 'WORK must name a scratch folder');
[~, ~] = mkdir(work);

% The trap this binding must survive: another libGL in the process.
maps = fopen('/proc/self/maps');
text = char(fread(maps, Inf, 'char')');
fclose(maps);
check(~isempty(strfind(text, 'libGL.so.1')), 'Octave has no libGL.so.1 loaded, so the isolation is not tested');

% The bundled cube, parsed here from its file.
lines = strsplit(fileread(fullfile(getenv('FACETRIX_EXAMPLES'), 'cube.ply')), "\n");
nv = sscanf(lines{4}, 'element vertex %d');
nf = sscanf(lines{8}, 'element face %d');
ne = sscanf(lines{10}, 'element edge %d');
V = zeros(nv, 3);
for i = 1:nv
  V(i, :) = sscanf(lines{13 + i}, '%f')';
end
faces = cell(1, nf);
for i = 1:nf
  record = sscanf(lines{13 + nv + i}, '%d')';
  faces{i} = record(2:end) + 1;
end
E = zeros(ne, 2);
for i = 1:ne
  E(i, :) = sscanf(lines{13 + nv + nf + i}, '%d')' + 1;
end
camera = fullfile(getenv('FACETRIX_EXAMPLES'), 'cube-camera.txt');
numbers = sscanf(fileread(camera), '%f');
P = reshape(numbers(3:14), 4, 3)';
ids = facetrix_render(single(V), faces, P, numbers(1:2)', 'Edges', E);
expected = render_tool(work, fullfile(getenv('FACETRIX_EXAMPLES'), 'cube.ply'), camera, '');
check(strcmp(class(ids), 'uint32') && isequal(size(ids), [30 40]), 'the cube map is not uint32 30 x 40');
check(isequal(ids, expected), 'the cube differs from facetrix-render');
check(numel(unique(ids)) > 5, 'the cube map shows almost nothing');

% Random meshes, matrices and cell arrays, options and their flags.
P = [60 0 79.5 0; 0 60 59.5 0; 0 0 1 0];
cases = {
  {[3], {}, ''}
  {[4], {'Level', 1}, '--level 1'}
  {[3 4 5 7], {'LineWidth', 3, 'PointSize', 4}, '--line-width 3 --point-size 4'}
  {[0 1 2 3 12], {'near', 5, 'FAR', 7.5}, '--near 5 --far 7.5'}
};
for c = 1:numel(cases)
  [sides, options, flags] = cases{c}{:};
  [V, faces, E] = soup(c, 300, sides);
  scale = 1;
  if numel(options) >= 2 && strcmp(options{1}, 'Level')
    scale = 2 ^ options{2};
  end
  Pc = P .* [scale; scale; 1];
  ply = fullfile(work, 'mesh.ply');
  cam = fullfile(work, 'view.txt');
  write_ply(ply, V, faces, E);
  % The camera's image is scale times the map's size at the level.
  write_camera(cam, Pc, [160 120] * scale);
  expected = render_tool(work, ply, cam, flags);
  check(isequal(size(expected), [120 160]), sprintf('case %d: facetrix-render''s map is not 120 x 160', c));
  got = facetrix_render(V, faces, Pc, [160 120] * scale, 'Edges', E, options{:});
  check(isequal(got, expected), sprintf('case %d (cell faces) differs from facetrix-render', c));
  if numel(sides) == 1
    F = cell2mat(faces');
    got = facetrix_render(double(V), F, Pc, [160 120] * scale, 'Edges', int32(E), options{:});
    check(isequal(got, expected), sprintf('case %d (matrix faces) differs from facetrix-render', c));
  end
  check(any(got(:) > numel(faces) + rows(E)), sprintf('case %d shows no vertex', c));

  % The depth map beside the IDs, as facetrix-render --depth writes it.
  [expected, expectedDepth] = render_tool(work, ply, cam, [flags ' --depth']);
  [got, depth] = facetrix_render(V, faces, Pc, [160 120] * scale, 'Edges', E, options{:});
  check(isequal(got, expected), sprintf('case %d: the IDs with depth differ from facetrix-render', c));
  check(strcmp(class(depth), 'single') && isequal(size(depth), size(got)), sprintf('case %d: depth is not single', c));
  check(isequal(isnan(depth), got == 0), sprintf('case %d: depth is not NaN exactly on the background', c));
  check(isequaln(depth, expectedDepth), sprintf('case %d: depth differs from facetrix-render', c));
end

% Bad input: one line each, never a crash.
V = [0 0 5; 1 0 5; 0 1 5];
F = [1 2 3];
P = [10 0 2 0; 0 10 2 0; 0 0 1 0];
Pnan = P;
Pnan(2, 3) = NaN;
bad = {
  {{V}, 'usage: [ids, depth] = facetrix_render(V, F, P, [width height], name, value, ...)'}
  {{V, F, P, [4 3], 'Level'}, 'usage: '}
  {{V(:, 1:2), F, P, [4 3]}, 'V must be a real V x 3 double or single matrix'}
  {{int32(V), F, P, [4 3]}, 'V must be a real V x 3 double or single matrix'}
  {{V * 1i, F, P, [4 3]}, 'V must be a real V x 3 double or single matrix'}
  {{V, [1 2 4], P, [4 3]}, 'F(1, 3) is 4, not a vertex row from 1 to 3'}
  {{V, [1 2 0], P, [4 3]}, 'F(1, 3) is 0, not a vertex row from 1 to 3'}
  {{V, [1 2 2.5], P, [4 3]}, 'F(1, 3) is 2.5, not a vertex row from 1 to 3'}
  {{V, [1 2 NaN], P, [4 3]}, 'F(1, 3) is nan, not a vertex row from 1 to 3'}
  {{V, 'abc', P, [4 3]}, 'F must be a real numeric F x k matrix or a cell array of index vectors'}
  {{V, {[1 2 3], [1 5 2]}, P, [4 3]}, 'F{2}(2) is 5, not a vertex row from 1 to 3'}
  {{V, {[1 2 3], 'x'}, P, [4 3]}, 'F{2} must be a real numeric vector of vertex rows'}
  {{V, {[1 2; 3 1]}, P, [4 3]}, 'F{1} must be a real numeric vector of vertex rows'}
  {{V, F, P(:, 1:3), [4 3]}, 'P must be a real 3 x 4 double or single matrix'}
  {{V, F, Pnan, [4 3]}, 'P(2, 3) is not finite'}
  {{V, F, P, [0 3]}, '[width height] must be two positive integers'}
  {{V, F, P, [4 3 1]}, '[width height] must be two positive integers'}
  {{V, F, P, [4.5 3]}, '[width height] must be two positive integers'}
  {{V, F, P, [4 3], 'Level', 31}, '''Level'' must be an integer from 0 to 30'}
  {{V, F, P, [2^30 3], 'Level', 2}, '[width height] 1073741824 3 at ''Level'' 2 (a map of 268435456 1) is larger than '}
  {{V, F, P, [4 3], 'Near', 2, 'Far', 2}, '''Near'' and ''Far'' must have 0 < near < far: 2 2'}
  {{V, F, P, [4 3], 'Far', Inf}, '''Far'' must be a finite real scalar'}
  {{V, F, P, [4 3], 'LineWidth', 0}, '''LineWidth'' must be an integer from 1 to 1048576'}
  {{V, F, P, [4 3], 'PointSize', [1 2]}, '''PointSize'' must be an integer from 1 to 1048576'}
  {{V, F, P, [4 3], 'Edges', [1 4]}, 'Edges(1, 2) is 4, not a vertex row from 1 to 3'}
  {{V, F, P, [4 3], 'Edges', [1 2 3]}, 'Edges must be an E x 2 matrix of vertex rows'}
  {{V, F, P, [4 3], 'Colour', 1}, 'option 5 is not one of ''Level'', ''Near'', ''Far'', ''LineWidth'', ''PointSize'', ''Edges'''}
  {{V, F, P, [4 3], 7, 1}, 'option 5 is not one of '}
};
for b = 1:numel(bad)
  [arguments, message] = bad{b}{:};
  raised = '';
  try
    facetrix_render(arguments{:});
  catch err
    raised = err.message;
  end
  check(strncmp(raised, ['facetrix_render failed!: ' message], 25 + numel(message)), ...
        sprintf('bad input %d raised "%s", not "%s"', b, raised, message));
  check(isempty(strfind(raised, "\n")), sprintf('bad input %d raised more than one line', b));
end

% A third output is refused (the second is the depth map).
raised = '';
try
  [a, b, c] = facetrix_render(V, F, P, [4 3]);
catch err
  raised = err.message;
end
check(strncmp(raised, 'facetrix_render failed!: usage: [ids, depth] =', 46), ['three outputs raised: ' raised]);

% Empty faces and no faces at all: vertices then take IDs from 1.
ids = facetrix_render(V, zeros(0, 3), P, [4 3]);
check(any(ids(:) == 1) && max(ids(:)) <= 3, 'without faces, the vertex IDs do not start at 1');
P0 = [10 0 0 0; 0 10 0 0; 0 0 1 0];
ids = facetrix_render(V, {[], [1 3 2]}, P0, [4 3]);
check(isequal(ids, uint32([3 0 4 0; 2 0 0 0; 5 0 0 0])), 'an empty face moved the IDs after it');
% Exact IDs past 2^24: 2^24 edges that draw nothing (both ends one vertex)
% put the vertex IDs at 2^24 + 2 ... 2^24 + 4.
ids = facetrix_render(V, [1 3 2], P0, [4 3], 'Edges', ones(2^24, 2, 'int32'));
check(all(ismember(ids(:), uint32([0 1 2^24 + (2:4)]))) && any(ids(:) == 1) && any(ids(:) > 2^24), ...
      'the IDs past 2^24 are not exact');
disp('facetrix_render: all tests passed');
